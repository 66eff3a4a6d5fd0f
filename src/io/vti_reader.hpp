#pragma once
// Reader for one signed-distance-field volume stored as VTK XML ImageData (.vti).
//
// The XML is parsed (up to the appended-data section, whose bytes need not be XML) and one
// scalar point array is chosen: the one named by the caller, else the point data's Scalars
// attribute, else the only point array. Its values may be stored inline as ASCII or base64
// ("binary"), or in the appended section, raw or base64; binary data may be zlib-compressed,
// carry UInt32 or UInt64 size headers and be in either byte order; Float32 and Float64
// values come back as float32. Everything else (integer or vector arrays, cell data, other
// compressors, a rotated grid, several pieces) is refused with a std::runtime_error that
// says what was found.
//
// No declared size is trusted: the extent, every size header and every compressed block
// are checked against what the file can hold (its size, its text length, zlib's largest
// expansion) before anything is allocated, and compressed data is inflated before room is
// made for what it gives, so a short or corrupt file is refused having allocated memory in
// proportion to what it really holds.
//
// The reader touches no Python object. It passes an interruption point (driver_thread.hpp)
// at every chunk it reads or decodes, so a read that is asked to stop ends within one chunk.

#include <array>

#include "io/float_buffer.hpp"
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pnm {

struct VtiVolume {
  FloatBuffer data{};  // nx*ny*nz values; value (x, y, z) at x + nx*(y + ny*z)
  int nx = 0;
  int ny = 0;
  int nz = 0;
  std::array<float, 3> origin{};   // x, y, z
  std::array<float, 3> spacing{};  // x, y, z
};

// The file could not be opened, or is a directory; `error_number` is the errno value
// (ENOENT, EISDIR, EACCES, ...), so that callers can report it as the system would.
struct VtiOpenError : std::runtime_error {
  VtiOpenError(const std::string& path, int error_number);
  int error_number;
};

// `path` goes to the file system as given (bytes) and is repeated in every message.
// `array` names the point array to read; without it the file must say which one.
VtiVolume readVti(const std::string& path, const std::optional<std::string>& array = {});

}  // namespace pnm
