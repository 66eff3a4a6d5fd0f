// The XML of a .vti file is parsed with expat, streamed from the file in chunks. Parsing
// stops at the start tag of the appended section: what follows it is raw bytes in most
// files, which are not XML, and the reader finds them by offset instead.

#include "io/vti_layout.hpp"

#include "module/driver_thread.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace pnm::io {

namespace {

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

struct Parse {
  XML_Parser parser = nullptr;
  VtiLayout layout;
  std::vector<std::string> open;  // names of the open elements, root first
  bool in_array = false;          // inside the DataArray last recorded in layout.arrays
  std::size_t array_depth = 0;    // the number of elements open around it
  std::string refusal;            // set by a handler that stopped the parser
  bool at_appended = false;       // stopped at <AppendedData>
};

std::optional<std::string> attribute(const XML_Char** attributes, std::string_view name) {
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2)
    if (name == a[0]) return std::string(a[1]);
  return std::nullopt;
}

// True when the open elements, below the root, are exactly `path`.
bool inside(const Parse& parse, std::initializer_list<std::string_view> path) {
  if (parse.open.size() != path.size()) return false;
  std::size_t depth = 0;
  for (std::string_view name : path)
    if (parse.open[depth++] != name) return false;
  return true;
}

std::uint64_t byte_index(XML_Parser parser) {
  return std::uint64_t(XML_GetCurrentByteIndex(parser));
}

void XMLCALL on_start(void* data, const XML_Char* name_text, const XML_Char** attributes) {
  auto& parse = *static_cast<Parse*>(data);
  auto& layout = parse.layout;
  const std::string_view name = name_text;

  if (parse.open.empty()) {
    if (name != "VTKFile") {
      parse.refusal = "its root element is <" + std::string(name) + ">, not <VTKFile>";
      XML_StopParser(parse.parser, XML_FALSE);
      return;
    }
    layout.file_type = attribute(attributes, "type");
    layout.byte_order = attribute(attributes, "byte_order");
    layout.header_type = attribute(attributes, "header_type");
    layout.compressor = attribute(attributes, "compressor");
  } else if (name == "AppendedData" && inside(parse, {"VTKFile"})) {
    layout.appended_encoding = attribute(attributes, "encoding");
    layout.appended_begin =
        byte_index(parse.parser) + std::uint64_t(XML_GetCurrentByteCount(parse.parser));
    parse.at_appended = true;
    XML_StopParser(parse.parser, XML_FALSE);
    return;
  } else if (name == "ImageData" && inside(parse, {"VTKFile"})) {
    layout.whole_extent = attribute(attributes, "WholeExtent");
    layout.origin = attribute(attributes, "Origin");
    layout.spacing = attribute(attributes, "Spacing");
    layout.direction = attribute(attributes, "Direction");
  } else if (name == "Piece" && inside(parse, {"VTKFile", "ImageData"})) {
    if (layout.pieces++ == 0) layout.piece_extent = attribute(attributes, "Extent");
  } else if (name == "PointData" && layout.pieces == 1 &&
             inside(parse, {"VTKFile", "ImageData", "Piece"})) {
    layout.scalars = attribute(attributes, "Scalars");
  } else if (name == "DataArray" && layout.pieces == 1 &&
             (inside(parse, {"VTKFile", "ImageData", "Piece", "PointData"}) ||
              inside(parse, {"VTKFile", "ImageData", "Piece", "CellData"}))) {
    VtiArray array;
    array.name = attribute(attributes, "Name").value_or("");
    array.type = attribute(attributes, "type").value_or("");
    array.components = attribute(attributes, "NumberOfComponents");
    array.format = attribute(attributes, "format");
    array.offset = attribute(attributes, "offset");
    array.cell = parse.open.back() == "CellData";
    array.text_begin =
        byte_index(parse.parser) + std::uint64_t(XML_GetCurrentByteCount(parse.parser));
    array.text_end = array.text_begin;
    layout.arrays.push_back(std::move(array));
    parse.in_array = true;
    parse.array_depth = parse.open.size();
  }
  parse.open.emplace_back(name);
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& parse = *static_cast<Parse*>(data);
  parse.open.pop_back();
  // The recorded DataArray ends: its text ends here. (For an empty-element tag expat
  // reports the end at the tag's own position, which leaves the range empty.)
  if (parse.in_array && parse.open.size() == parse.array_depth) {
    auto& array = parse.layout.arrays.back();
    array.text_end = std::max(array.text_begin, byte_index(parse.parser));
    parse.in_array = false;
  }
}

// Entity declarations are refused: no .vti file needs them, and entities defined in terms
// of each other can expand a small file into an enormous document.
void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int,
                       const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  auto& parse = *static_cast<Parse*>(data);
  parse.refusal = "it declares XML entities";
  XML_StopParser(parse.parser, XML_FALSE);
}

}  // namespace

VtiLayout read_layout(const InputFile& file, const std::string& path) {
  ParserHandle handle(XML_ParserCreate(nullptr));
  if (!handle) throw std::bad_alloc();
  Parse parse;
  parse.parser = handle.get();
  XML_SetUserData(parse.parser, &parse);
  XML_SetElementHandler(parse.parser, on_start, on_end);
  XML_SetEntityDeclHandler(parse.parser, on_entity);

  std::array<std::byte, 1 << 16> chunk;
  std::uint64_t offset = 0;
  for (;;) {
    interruptionPoint();
    const std::size_t got = file.read_at(offset, chunk);
    offset += got;
    const bool last = got < chunk.size() || offset >= file.size();
    if (XML_Parse(parse.parser, reinterpret_cast<const char*>(chunk.data()), int(got),
                  last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) {
      if (last) break;
      continue;
    }
    if (parse.at_appended) break;
    if (!parse.refusal.empty())
      throw std::runtime_error("VTI file " + path + " is refused: " + parse.refusal);
    throw std::runtime_error("VTI file " + path + " is not well-formed XML: " +
                             XML_ErrorString(XML_GetErrorCode(parse.parser)) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parse.parser)) +
                             ", column " +
                             std::to_string(XML_GetCurrentColumnNumber(parse.parser)));
  }
  return std::move(parse.layout);
}

}  // namespace pnm::io
