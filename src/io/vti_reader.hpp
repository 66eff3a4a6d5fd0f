#pragma once
// Reader for one signed-distance-field volume stored as VTK ImageData (.vti).
//
// Only one layout is accepted: a single uncompressed Float32 point array in raw appended
// encoding with a 64-bit length header. The reader is not an XML parser: it looks for the
// WholeExtent, Origin and Spacing attributes and the appended-data tag as plain text in the
// first 8 KiB of the file, then reads the binary block right after the '_' marker. A file
// written any other way fails one of its checks (usually the length check) with a
// std::runtime_error; no header value can make it allocate or read more than the length
// field declares, and that length must match the extent before anything is allocated.

#include <array>
#include <string>
#include <vector>

namespace pnm {

struct VtiVolume {
  std::vector<float> data{};  // nx*ny*nz values; value (x, y, z) at x + nx*(y + ny*z)
  int nx = 0;
  int ny = 0;
  int nz = 0;
  std::array<float, 3> origin{};   // x, y, z
  std::array<float, 3> spacing{};  // x, y, z
};

VtiVolume readVti(const std::string& path);

}  // namespace pnm
