#pragma once
// The XML structure of a .vti file, as far as the reader needs it: the file and grid
// attributes, the data arrays of each piece and where their values are stored. Attribute
// values are kept as text; interpreting them is the reader's business.

#include "io/input_file.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pnm::io {

struct VtiArray {
  std::string name;
  std::string type;                       // "Float32", "Int32", ...
  std::optional<std::string> components;  // NumberOfComponents
  std::optional<std::string> format;      // "appended", "binary", "ascii"
  std::optional<std::string> offset;      // into the appended section
  bool cell = false;                      // in CellData rather than PointData
  // Inline values: the file bytes between the start and the end tag.
  std::uint64_t text_begin = 0;
  std::uint64_t text_end = 0;
};

struct VtiLayout {
  // <VTKFile>
  std::optional<std::string> file_type;
  std::optional<std::string> byte_order;
  std::optional<std::string> header_type;
  std::optional<std::string> compressor;
  // <ImageData>
  std::optional<std::string> whole_extent;
  std::optional<std::string> origin;
  std::optional<std::string> spacing;
  std::optional<std::string> direction;
  // <Piece>
  int pieces = 0;
  std::optional<std::string> piece_extent;  // of the first piece
  std::optional<std::string> scalars;       // the PointData's Scalars attribute
  std::vector<VtiArray> arrays;             // point and cell arrays, in file order
  // <AppendedData>: where its start tag ends, when the file has one.
  std::optional<std::uint64_t> appended_begin;
  std::optional<std::string> appended_encoding;
};

// Parses the XML from the top of the file up to the start tag of the appended section (the
// bytes after it need not be XML), or to the end of the document. Throws
// std::runtime_error naming `path` when the file is not well-formed XML up to there, or
// when its root element is not VTKFile.
VtiLayout read_layout(const InputFile& file, const std::string& path);

}  // namespace pnm::io
