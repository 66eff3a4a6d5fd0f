#pragma once
// The values of one data array, decoded from any of the encodings a .vti file may use and
// narrowed to float32. Every function checks the sizes that the data declares against what
// the file can hold before it allocates, and throws std::runtime_error naming the file and
// the array otherwise.

#include "io/float_buffer.hpp"
#include "io/input_file.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pnm::io {

enum class ValueType { float32, float64 };

// What the messages say about the array.
struct ArrayContext {
  std::string path;
  std::string name;       // the array's Name
  std::string type_name;  // "Float32" or "Float64"
  std::string place;      // "appended" or "inline", as in "VTI appended data length"
};

// How a binary array is stored.
struct BinaryFormat {
  ValueType type = ValueType::float32;
  bool big_endian = false;  // of the size headers and the values alike
  bool uint64_header = false;
  bool zlib = false;
};

// `count` values stored as raw bytes from `begin` on (size header first).
FloatBuffer read_raw_values(const InputFile& file, std::uint64_t begin,
                                   const BinaryFormat& format, std::int64_t count,
                                   const ArrayContext& context);

// `count` values stored as base64 text in the file bytes [begin, end) (size header first).
FloatBuffer read_base64_values(const InputFile& file, std::uint64_t begin,
                                      std::uint64_t end, const BinaryFormat& format,
                                      std::int64_t count, const ArrayContext& context);

// `count` values written as decimal text in the file bytes [begin, end).
FloatBuffer read_ascii_values(const InputFile& file, std::uint64_t begin,
                                     std::uint64_t end, ValueType type, std::int64_t count,
                                     const ArrayContext& context);

}  // namespace pnm::io
