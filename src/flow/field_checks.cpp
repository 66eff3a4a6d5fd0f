/*
 * Turns the per-field summaries of one reading pass into refusals or bounds. requireValidSummaries
 * throws invalid_argument at the first bad field, in the order u, v, w, p, then ox, oy, oz, and
 * returns the largest flow per axis. requireFiniteFluxes takes that result and refuses an axis
 * whose largest flow times face area overflows.
 */
#include "flow/field_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace pnm {
namespace {

// With n = 1 this gives "1 value that is"; with n = 3 it gives "3 values that are".
std::string valueCount(Index n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? one : many);
}

[[noreturn]] void refuseValues(const char* name, Index count, const char* what) {
  throw std::invalid_argument(std::string(name) + " has " +
                              valueCount(count, " value that is", " values that are") + what);
}

}  // namespace

std::array<double, 3> requireValidSummaries(const FieldSummary (&velocity)[3],
                                            const FieldSummary& pressure) {
  const char* velocityNames[3] = {"u", "v", "w"};
  const char* opennessNames[3] = {"ox", "oy", "oz"};
  for (int a = 0; a < 3; ++a)
    if (velocity[a].nonFinite > 0)
      refuseValues(velocityNames[a], velocity[a].nonFinite, " NaN or infinite");
  if (pressure.nonFinite > 0) refuseValues("p", pressure.nonFinite, " NaN or infinite");
  for (int a = 0; a < 3; ++a) {
    // Non-finite openness is refused before range, and opennessOutside counts only finite values.
    if (velocity[a].opennessNonFinite > 0)
      refuseValues(opennessNames[a], velocity[a].opennessNonFinite, " NaN or infinite");
    if (velocity[a].opennessOutside > 0)
      throw std::invalid_argument(std::string(opennessNames[a]) + " has " +
                                  valueCount(velocity[a].opennessOutside, " value", " values") +
                                  " outside [0, 1]: openness is the open fraction of a face");
  }
  return {velocity[0].largestFlow, velocity[1].largestFlow, velocity[2].largestFlow};
}

void requireFiniteFluxes(const std::array<double, 3>& largestVelocity,
                         std::array<float, 3> spacing) {
  const char* names[3] = {"u", "v", "w"};
  const double h[3] = {spacing[0], spacing[1], spacing[2]};
  // A face across axis a spans the other two spacings: spacing {1, 2, 3} gives x-face area 6.
  const double area[3] = {h[1] * h[2], h[0] * h[2], h[0] * h[1]};
  // For example, a flow of 1e300 through an area of 1e10 overflows to infinity and is refused.
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(largestVelocity[a] * area[a]))
      throw std::invalid_argument(std::string(names[a]) +
                                  " holds a velocity whose flux through a face (velocity times "
                                  "openness times face area) is beyond the double range");
}

}  // namespace pnm
