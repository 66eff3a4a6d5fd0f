#include "io/vti_reader.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pnm {

namespace {

constexpr std::size_t kHeaderWindow = 8192;
constexpr std::string_view kAppendedTag = "<AppendedData encoding=\"raw\">";

// The text between `name="` and the next double quote, or "" when either is missing.
std::string attribute(const std::string& window, const std::string& name) {
  const std::string key = name + "=\"";
  const auto start = window.find(key);
  if (start == std::string::npos) return {};
  const auto begin = start + key.size();
  const auto end = window.find('"', begin);
  if (end == std::string::npos) return {};
  return window.substr(begin, end - begin);
}

// Reads up to three floats; a component that cannot be read stays 0, and so do the ones
// after it, because a failed stream reads nothing more.
std::array<float, 3> parse_triple(const std::string& text) {
  std::array<float, 3> out{};
  std::istringstream in(text);
  for (float& component : out) {
    float value = 0.0f;
    if (!(in >> value)) break;
    component = value;
  }
  return out;
}

// Sets nx, ny, nz from the WholeExtent value. Everything that would later size an
// allocation is refused here, before the data block is even looked at.
void set_extent(VtiVolume& volume, const std::string& text) {
  std::istringstream in(text);
  std::array<int, 6> e{};
  for (int& v : e) {
    if (!(in >> v))
      throw std::runtime_error("WholeExtent must hold six integers x0 x1 y0 y1 z0 z1");
  }
  // 64-bit, so x1 - x0 + 1 cannot overflow for any pair of int32 bounds.
  const std::int64_t nx = std::int64_t(e[1]) - e[0] + 1;
  const std::int64_t ny = std::int64_t(e[3]) - e[2] + 1;
  const std::int64_t nz = std::int64_t(e[5]) - e[4] + 1;
  if (nx < 1 || ny < 1 || nz < 1)
    throw std::runtime_error("WholeExtent gives a non-positive extent");
  // Refused factor by factor, so that no partial product can overflow 64 bits.
  constexpr std::int64_t kMaxVoxels = std::int64_t(1) << 31;
  if (nx >= kMaxVoxels || ny >= kMaxVoxels || nz >= kMaxVoxels || nx * ny >= kMaxVoxels ||
      nx * ny * nz >= kMaxVoxels)
    throw std::runtime_error("VTI volume has 2^31 or more voxels");
  volume.nx = int(nx);
  volume.ny = int(ny);
  volume.nz = int(nz);
}

}  // namespace

VtiVolume readVti(const std::string& path) {
  VtiVolume volume;

  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("Could not open file: " + path);

  std::string window(kHeaderWindow, '\0');
  file.read(window.data(), std::streamsize(window.size()));
  window.resize(std::size_t(file.gcount()));

  const std::string extent = attribute(window, "WholeExtent");
  if (extent.empty()) throw std::runtime_error("Could not find WholeExtent in VTI header");
  set_extent(volume, extent);

  volume.origin = parse_triple(attribute(window, "Origin"));
  volume.spacing = parse_triple(attribute(window, "Spacing"));

  const auto tag = window.find(kAppendedTag);
  if (tag == std::string::npos) throw std::runtime_error("Could not find AppendedData tag");
  const auto marker = window.find('_', tag);
  if (marker == std::string::npos)
    throw std::runtime_error("Could not find binary data marker '_' in first 8KB");

  // A short file has already hit its end during the window read.
  file.clear();
  file.seekg(std::streamoff(marker + 1));
  std::uint64_t length = 0;
  file.read(reinterpret_cast<char*>(&length), sizeof length);
  if (!file) throw std::runtime_error("Failed to read data_bytes (UInt64) from file.");

  // A 32-bit length header followed by a first value of +0.0 reads as a valid 64-bit
  // length; the data would then come back shifted by one value. Refuse what the header
  // declares as another header type instead of trusting the coincidence.
  const std::string header_type = attribute(window, "header_type");
  if (!header_type.empty() && header_type != "UInt64") {
    throw std::runtime_error("VTI file " + path +
                             " declares a header_type other than UInt64: expected one "
                             "uncompressed Float32 array (raw appended encoding) with a UInt64 "
                             "length header");
  }

  const std::int64_t voxels = std::int64_t(volume.nx) * volume.ny * volume.nz;
  const std::uint64_t expected = std::uint64_t(voxels) * sizeof(float);
  if (length != expected) {
    throw std::runtime_error("VTI appended data length (" + std::to_string(length) +
                             " bytes) does not match WholeExtent x Float32 (" +
                             std::to_string(expected) + " bytes) in " + path +
                             ": expected one uncompressed Float32 array (raw appended encoding)");
  }

  volume.data.resize(std::size_t(voxels));
  file.read(reinterpret_cast<char*>(volume.data.data()), std::streamsize(length));
  const auto got = std::uint64_t(file.gcount());
  if (got < length) {
    throw std::runtime_error("VTI file " + path + " is truncated: read " + std::to_string(got) +
                             " of " + std::to_string(length) + " data bytes");
  }
  return volume;
}

}  // namespace pnm
