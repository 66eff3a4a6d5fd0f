#pragma once
// Numbers as a .vti file writes them: in attribute values (extents, origin, spacing, the
// direction matrix) and in ASCII data, separated by XML whitespace. A number is read only
// when it is the whole of its text; "0.25u", "1,2" or "0x10" are not numbers.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pnm::io {

inline bool is_xml_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The whitespace-separated words of a text.
inline std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_xml_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_xml_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// from_chars takes a leading '-' but not a '+'; a number written with one is read as well.
inline std::string_view without_plus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-')
    text.remove_prefix(1);
  return text;
}

// from_chars over the whole of `text`: its result, or the error (std::errc::invalid_argument
// when only a part of the text is a number).
template <class T>
std::errc parse_whole(std::string_view text, T& value) {
  text = without_plus(text);
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc()) return error;
  return ptr == end ? std::errc() : std::errc::invalid_argument;
}

// The text itself, or its first `most` characters and "...": for messages.
inline std::string shown(std::string_view text, std::size_t most = 64) {
  return text.size() <= most ? std::string(text) : std::string(text.substr(0, most)) + "...";
}

}  // namespace pnm::io
