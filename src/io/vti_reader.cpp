/*
 * Reads a .vti file into a VtiVolume: it opens the file, parses its XML layout, checks the grid
 * attributes, picks one point array, then hands the values to the ASCII, base64 or raw reader by
 * the array's format. The InputFile and the parsed layout are shared by every step, and the
 * array's text or appended offsets point back into that same file. Grid sizes are checked before
 * any values are read, so no allocation is sized from data that failed a check. Failures to open
 * throw VtiOpenError with the errno; every other refusal throws std::runtime_error whose message
 * names the path.
 */
#include "io/vti_reader.hpp"

#include "io/input_file.hpp"
#include "io/numbers.hpp"
#include "io/vti_layout.hpp"
#include "io/vti_values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace pnm {

// The errno is kept beside the message so that a caller can map it to a specific OS error kind.
VtiOpenError::VtiOpenError(const std::string& path, int error_number)
    : std::runtime_error("Could not open file: " + path), error_number(error_number) {}

namespace {

using io::VtiArray;
using io::VtiLayout;

// Every whole-file refusal starts with "VTI file <path>", so the messages read as one sentence
// about the file.
[[noreturn]] void refuse(const std::string& path, const std::string& what) {
  throw std::runtime_error("VTI file " + path + " " + what);
}

// Same as above, with the array's name added, for refusals about the chosen array.
[[noreturn]] void refuse(const std::string& path, const VtiArray& array,
                         const std::string& what) {
  throw std::runtime_error("VTI file " + path + ", array '" + array.name + "': " + what);
}

// Origin or Spacing: three finite numbers (x, y, z) that fit float32, or all zeros when the
// file does not give the attribute.
std::array<float, 3> parse_triple(const std::string& path, const char* name,
                                  const std::optional<std::string>& text) {
  // Zero-initialised so that a missing attribute yields 0 0 0.
  std::array<float, 3> out{};
  if (!text) return out;
  const auto words = io::words_of(*text);
  bool good = words.size() == out.size();
  for (std::size_t i = 0; good && i < out.size(); ++i) {
    double value = 0.0;
    // Finiteness is tested after narrowing to float, so a number like 1e300, which is finite as a
    // double but becomes infinity as float32, is refused.
    good = io::parse_whole(words[i], value) == std::errc() && std::isfinite(float(value));
    out[i] = float(value);
  }
  if (!good)
    refuse(path, std::string("has ") + name + "=\"" + io::shown(*text) +
                     "\": expected three finite numbers x y z");
  return out;
}

// x0 x1 y0 y1 z0 z1, exactly.
std::array<int, 6> parse_extent(const std::string& text) {
  const auto words = io::words_of(text);
  std::array<int, 6> e{};
  bool good = words.size() == e.size();
  // Parsing into int makes from_chars refuse bounds outside the int range, so "0 3000000000 0 0 0
  // 0" is not an extent.
  for (std::size_t i = 0; good && i < e.size(); ++i)
    good = io::parse_whole(words[i], e[i]) == std::errc();
  if (!good) throw std::runtime_error("WholeExtent must hold six integers x0 x1 y0 y1 z0 z1");
  return e;
}

// Sets nx, ny, nz from the extent. Everything that would later size an allocation is
// refused here, before any data is looked at.
void set_extent(VtiVolume& volume, const std::array<int, 6>& e) {
  // 64-bit, so x1 - x0 + 1 cannot overflow for any pair of int32 bounds.
  const std::int64_t nx = std::int64_t(e[1]) - e[0] + 1;
  const std::int64_t ny = std::int64_t(e[3]) - e[2] + 1;
  const std::int64_t nz = std::int64_t(e[5]) - e[4] + 1;
  if (nx < 1 || ny < 1 || nz < 1)
    throw std::runtime_error("WholeExtent gives a non-positive extent");
  // Refused factor by factor, so that no partial product can overflow 64 bits.
  constexpr std::int64_t kMaxVoxels = std::int64_t(1) << 31;
  // The products are safe: with nx and ny each below 2^31, nx * ny stays below 2^62; once that is
  // below 2^31 and nz is too, the full product also stays below 2^62. As a result the int casts
  // below and the later voxel count cannot overflow.
  if (nx >= kMaxVoxels || ny >= kMaxVoxels || nz >= kMaxVoxels || nx * ny >= kMaxVoxels ||
      nx * ny * nz >= kMaxVoxels)
    throw std::runtime_error("VTI volume has 2^31 or more voxels");
  volume.nx = int(nx);
  volume.ny = int(ny);
  volume.nz = int(nz);
}

// The grid's axes must be x, y, z themselves: the results are given in those coordinates.
void require_identity_direction(const std::string& path, const std::optional<std::string>& text) {
  if (!text) return;
  const auto words = io::words_of(*text);
  bool identity = words.size() == 9;
  for (std::size_t i = 0; identity && i < words.size(); ++i) {
    double value = 0.0;
    // The nine words are read as a 3x3 matrix row by row; indices 0, 4 and 8 are its diagonal and
    // must be exactly 1. Every other entry must be exactly 0, so "1.0" and "-0" pass.
    identity = io::parse_whole(words[i], value) == std::errc() && value == (i % 4 == 0 ? 1.0 : 0.0);
  }
  if (!identity)
    refuse(path, "has Direction=\"" + io::shown(*text) +
                     "\": the reader takes grids whose axes are x, y and z (the identity "
                     "Direction) only");
}

std::string quoted_names(const std::vector<const VtiArray*>& arrays) {
  std::string out;
  // Example: arrays named a and b give 'a', 'b'.
  for (const VtiArray* array : arrays) out += (out.empty() ? "'" : ", '") + array->name + "'";
  return out;
}

// The point array named `wanted`, refusing a name that is missing, repeated or cell data.
const VtiArray& array_named(const std::string& path, const std::vector<const VtiArray*>& points,
                            const std::vector<const VtiArray*>& cells, const std::string& wanted,
                            const std::string& asked_by) {
  std::vector<const VtiArray*> found;
  for (const VtiArray* array : points)
    if (array->name == wanted) found.push_back(array);
  // Only an exact, unique name match is accepted; duplicates among point arrays are refused rather
  // than resolved by order.
  if (found.size() == 1) return *found.front();
  if (found.size() > 1)
    refuse(path, "has " + std::to_string(found.size()) + " point arrays named '" + wanted + "'");
  // Cell arrays are consulted only to explain the refusal; a cell array is never returned.
  const bool in_cells = std::any_of(cells.begin(), cells.end(),
                                    [&](const VtiArray* array) { return array->name == wanted; });
  if (in_cells)
    refuse(path, "holds '" + wanted + "' (" + asked_by +
                     ") as CellData, values per cell: the reader takes PointData, values at the "
                     "grid points");
  refuse(path, "has no point array '" + wanted + "' (" + asked_by + "); its point arrays: " +
                   (points.empty() ? std::string("none") : quoted_names(points)));
}

// The array named by the caller, else the one the PointData's Scalars attribute names,
// else the only point array.
const VtiArray& choose_array(const std::string& path, const VtiLayout& layout,
                             const std::optional<std::string>& wanted) {
  std::vector<const VtiArray*> points;
  std::vector<const VtiArray*> cells;
  // The pointers refer into layout.arrays, so the returned reference is valid only while the
  // layout lives.
  for (const VtiArray& array : layout.arrays) (array.cell ? cells : points).push_back(&array);

  if (wanted) return array_named(path, points, cells, *wanted, "asked for");
  // An empty Scalars attribute is treated as if it were absent.
  if (layout.scalars && !layout.scalars->empty())
    return array_named(path, points, cells, *layout.scalars, "its PointData Scalars");
  if (points.size() == 1) return *points.front();
  if (points.empty() && !cells.empty())
    refuse(path, "holds only CellData, values per cell (" + quoted_names(cells) +
                     "): the reader takes PointData, values at the grid points");
  if (points.empty()) refuse(path, "holds no point data array");
  refuse(path, "holds " + std::to_string(points.size()) + " point arrays (" +
                   quoted_names(points) +
                   ") and does not say which one is the scalar field: pass array= to choose");
}

// A non-negative integer, possibly surrounded by whitespace.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  // Surrounding whitespace is trimmed first; an empty or all-space text gives nullopt. Reading
  // into an unsigned type makes from_chars refuse a sign, so "-1" and "+1" are not counts, while "
  // 3\n" gives 3.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  std::uint64_t value = 0;
  const auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The file offset just after the '_' that opens the appended section's data.
std::uint64_t appended_data_begin(const io::InputFile& file, std::uint64_t after_tag) {
  std::array<char, 4096> text;
  for (std::uint64_t next = after_tag;;) {
    // The file is scanned in 4096-byte blocks; only XML whitespace may come before the '_'.
    const std::size_t got = file.read_at(next, std::as_writable_bytes(std::span(text)));
    for (std::size_t i = 0; i < got; ++i) {
      const char c = text[i];
      if (c == '_') return next + i + 1;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
        throw std::runtime_error("Could not find binary data marker '_' after the "
                                 "AppendedData tag");
    }
    // A short read means the end of the file was reached without a marker.
    if (got < text.size())
      throw std::runtime_error("Could not find binary data marker '_' after the "
                               "AppendedData tag");
    next += got;
  }
}

// Whether a raw, uncompressed array without a header_type attribute starts with a 64-bit
// size word. VTK reads such files with 32-bit words, and so does this reader, except when
// the file can only be a 64-bit one: its first 8 bytes give the expected byte count and the
// data then ends exactly at the end of the file or before the closing AppendedData tag.
// Earlier versions of this reader took every file without the attribute as 64-bit, and the
// files written for them keep reading as they did.
bool starts_with_64_bit_size(const io::InputFile& file, std::uint64_t begin,
                             std::uint64_t data_bytes, bool big_endian) {
  std::array<unsigned char, 8> word{};
  if (file.read_at(begin, std::as_writable_bytes(std::span(word))) != word.size()) return false;
  std::uint64_t declared = 0;
  // The bytes are gathered most significant first: in little-endian order that is index 7 down to
  // 0, so 08 00 00 00 00 00 00 00 gives 8.
  for (int i = 0; i < 8; ++i) {
    const unsigned char byte = word[std::size_t(big_endian ? i : 7 - i)];
    declared = (declared << 8) | byte;
  }
  // The declared count must equal the expected byte count and fit in the file after the 8-byte
  // word; the min keeps the subtraction from wrapping when begin + 8 is past the end.
  if (declared != data_bytes || data_bytes > file.size() - std::min(file.size(), begin + 8))
    return false;
  const std::uint64_t end = begin + 8 + data_bytes;
  if (end == file.size()) return true;
  std::array<char, 64> tail{};
  const std::size_t got = file.read_at(end, std::as_writable_bytes(std::span(tail)));
  const std::string_view text(tail.data(), got);
  const auto first = text.find_first_not_of(" \t\r\n");
  // Trailing text that is all whitespace counts only when the read was short, that is, when the
  // file ends there.
  if (first == std::string_view::npos) return got < tail.size();
  return text.substr(first).starts_with("</AppendedData");
}

}  // namespace

VtiVolume readVti(const std::string& path, const std::optional<std::string>& wanted) {
  // Opening may throw VtiOpenError; parsing the layout follows only for a regular file.
  io::InputFile file(path);
  const VtiLayout layout = io::read_layout(file, path);
  VtiVolume volume;

  if (layout.file_type && *layout.file_type != "ImageData")
    refuse(path, "holds " + *layout.file_type + ", not ImageData");
  // An empty WholeExtent attribute is treated as absent.
  if (!layout.whole_extent || layout.whole_extent->empty())
    throw std::runtime_error("Could not find WholeExtent in VTI header");
  const auto extent = parse_extent(*layout.whole_extent);
  set_extent(volume, extent);
  volume.origin = parse_triple(path, "Origin", layout.origin);
  volume.spacing = parse_triple(path, "Spacing", layout.spacing);
  require_identity_direction(path, layout.direction);

  // Zero pieces is refused here as well as several, since the layout only records the first
  // piece's data.
  if (layout.pieces != 1)
    refuse(path, "has " + std::to_string(layout.pieces) +
                     " pieces: the reader takes one piece covering WholeExtent");
  if (layout.piece_extent) {
    std::array<int, 6> piece{};
    try {
      piece = parse_extent(*layout.piece_extent);
    } catch (const std::runtime_error&) {
      refuse(path, "has a piece whose Extent \"" + *layout.piece_extent +
                       "\" is not six integers");
    }
    // The piece must equal WholeExtent bound for bound; a shifted piece of the same size is
    // refused.
    if (piece != extent)
      refuse(path, "has a piece with Extent \"" + *layout.piece_extent +
                       "\" that does not cover WholeExtent \"" + *layout.whole_extent + "\"");
  }

  const VtiArray& array = choose_array(path, layout, wanted);
  if (array.components) {
    const auto components = parse_count(*array.components);
    // An unparsable NumberOfComponents gives nullopt, which also fails this comparison, so it is
    // refused as well.
    if (components != std::uint64_t(1))
      refuse(path, array, "it has NumberOfComponents=\"" + *array.components +
                              "\": the reader takes a scalar array (one component)");
  }
  io::ValueType type;
  if (array.type == "Float32") {
    type = io::ValueType::float32;
  } else if (array.type == "Float64") {
    type = io::ValueType::float64;
  } else {
    refuse(path, array, "it holds " + (array.type.empty() ? "untyped" : array.type) +
                            " values: the reader takes Float32 or Float64");
  }
  // The context only labels later messages: it holds the path, the array's name and type, and
  // whether the values are appended or inline.
  const io::ArrayContext context{path, array.name, array.type,
                                 array.format == "appended" ? "appended" : "inline"};
  // Below 2^31 by set_extent, so this product cannot overflow.
  const std::int64_t count = std::int64_t(volume.nx) * volume.ny * volume.nz;

  const std::string format = array.format.value_or("");
  // ASCII values need no byte order, header or compressor, so those attributes are checked only
  // for binary formats.
  if (format == "ascii") {
    volume.data =
        io::read_ascii_values(file, array.text_begin, array.text_end, type, count, context);
    return volume;
  }
  if (format != "binary" && format != "appended")
    refuse(path, array, "its format \"" + format + "\" is not ascii, binary or appended");

  io::BinaryFormat binary;
  binary.type = type;
  // A file without byte_order is read as little-endian.
  const std::string byte_order = layout.byte_order.value_or("LittleEndian");
  if (byte_order != "LittleEndian" && byte_order != "BigEndian")
    refuse(path, "has byte_order=\"" + byte_order + "\": expected LittleEndian or BigEndian");
  binary.big_endian = byte_order == "BigEndian";
  // Files without the attribute predate 64-bit headers.
  const std::string header_type = layout.header_type.value_or("UInt32");
  if (header_type != "UInt32" && header_type != "UInt64")
    refuse(path, "has header_type=\"" + header_type + "\": expected UInt32 or UInt64");
  binary.uint64_header = header_type == "UInt64";
  const std::string compressor = layout.compressor.value_or("");
  if (!compressor.empty() && compressor != "vtkZLibDataCompressor")
    refuse(path, "is compressed with " + compressor +
                     ": the reader takes zlib-compressed (vtkZLibDataCompressor) or "
                     "uncompressed data");
  // With no compressor attribute, or an empty one, the data is read as uncompressed.
  binary.zlib = !compressor.empty();

  if (format == "binary") {
    volume.data = io::read_base64_values(file, array.text_begin, array.text_end, binary, count,
                                         context);
    return volume;
  }

  // The appended format needs an <AppendedData> tag, whose position the layout records.
  if (!layout.appended_begin) throw std::runtime_error("Could not find AppendedData tag");
  const std::string encoding = layout.appended_encoding.value_or("");
  if (encoding != "raw" && encoding != "base64")
    refuse(path, "has AppendedData encoding=\"" + encoding + "\": expected raw or base64");
  // Offsets count from the byte after '_', not from the tag.
  const std::uint64_t data_begin = appended_data_begin(file, *layout.appended_begin);
  const auto offset = parse_count(array.offset.value_or(""));
  if (!offset)
    refuse(path, array, "its offset \"" + array.offset.value_or("") +
                            "\" into the appended data is not a byte count");
  // data_begin lies within the file, since the marker was found there, so this subtraction cannot
  // wrap.
  if (*offset > file.size() - data_begin)
    refuse(path, array, "its offset " + std::to_string(*offset) +
                            " lies beyond the end of the file");
  // The 64-bit size-word check is used only when header_type is absent and the data is raw and
  // uncompressed; any other file keeps the header width chosen above.
  if (!layout.header_type && encoding == "raw" && !binary.zlib)
    binary.uint64_header = starts_with_64_bit_size(
        file, data_begin + *offset, std::uint64_t(count) * (type == io::ValueType::float32 ? 4 : 8),
        binary.big_endian);
  volume.data = encoding == "raw"
                    ? io::read_raw_values(file, data_begin + *offset, binary, count, context)
                    : io::read_base64_values(file, data_begin + *offset, file.size(), binary,
                                             count, context);
  return volume;
}

}  // namespace pnm
