#pragma once
// Views the drivers read and write over the bindings' host memory, without a copy.

#include <cstddef>
#include <memory>

#include "geometry/grid.hpp"
#include "module/convert.hpp"

namespace pnm::bind {

// The SDF as the drivers read it: the caller's array in place (or the one converted copy).
inline SdfView borrow(const HostSdf& host) {
  return SdfView(host.data(), std::size_t(host.size()));
}

// A label buffer from label_buffer() over the SDF's grid, for a driver to write in full.
inline IntView label_view(const std::unique_ptr<int[]>& labels, const HostSdf& host) {
  return IntView(labels.get(), std::size_t(host.size()));
}

}  // namespace pnm::bind
