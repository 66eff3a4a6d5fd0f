// Decoding of one array's values. Binary data, raw or base64, is read through a byte
// source and starts with a size header: one word giving the byte count when uncompressed;
// when compressed, the block count, the block size, the size of a last partial block (0
// when every block is full) and the compressed size of each block, followed by the blocks,
// each a zlib stream. In base64 text the compression header is encoded on its own, padded
// to whole groups of four characters, and the blocks follow as one stream; an
// uncompressed array is encoded as one stream, size word included.
//
// Values are narrowed to float32 as they arrive, so that memory holds the result and one
// chunk, never a second copy of the whole array. Compressed blocks are inflated a chunk at a
// time and the result grows with what they give, so that memory follows the data the file
// really holds, not what its header declares: a file of junk blocks is refused at its first
// block, having allocated a few chunks.

#include "io/vti_values.hpp"

#include "io/numbers.hpp"
#include "module/driver_thread.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

namespace pnm::io {

namespace {

constexpr std::size_t kChunk = std::size_t(1) << 20;
// Deflate cannot expand its input by more than 1032 to 1: a block that claims more is
// refused before anything is allocated for it.
constexpr std::uint64_t kMaxInflation = 1032;

[[noreturn]] void refuse(const ArrayContext& context, const std::string& what) {
  throw std::runtime_error("VTI file " + context.path + ", array '" + context.name + "': " +
                           what);
}

[[noreturn]] void truncated(const ArrayContext& context, std::uint64_t got,
                            std::uint64_t wanted) {
  throw std::runtime_error("VTI file " + context.path + " is truncated: read " +
                           std::to_string(got) + " of " + std::to_string(wanted) +
                           " data bytes");
}

[[noreturn]] void length_mismatch(const ArrayContext& context, const char* kind,
                                  std::uint64_t declared, std::uint64_t expected) {
  throw std::runtime_error("VTI " + context.place + " " + kind + " length (" +
                           std::to_string(declared) + " bytes) does not match WholeExtent x " +
                           context.type_name + " (" + std::to_string(expected) +
                           " bytes) in " + context.path + ", array '" + context.name + "'");
}

std::size_t value_size(ValueType type) { return type == ValueType::float32 ? 4 : 8; }

// Takes the array's bytes in pieces of any size (a value may straddle two pieces) and
// writes each value, in host byte order and narrowed to float32, to the next slot of its
// buffer. The buffer holds `count` values from the start, or, `growing`, grows towards them
// as values arrive: to twice its size each time, never beyond `count`.
class ValueSink {
 public:
  ValueSink(ValueType type, bool swap, std::size_t count, bool growing)
      : type_(type), swap_(swap), size_(value_size(type)), count_(count),
        out_(growing ? 0 : count) {}

  void put(std::span<const std::byte> bytes) {
    if (partial_size_ > 0) {
      const std::size_t take = std::min(size_ - partial_size_, bytes.size());
      std::copy_n(bytes.begin(), take, partial_.begin() + std::ptrdiff_t(partial_size_));
      partial_size_ += take;
      bytes = bytes.subspan(take);
      if (partial_size_ < size_) return;
      store(partial_.data(), 1);
      partial_size_ = 0;
    }
    const std::size_t whole = bytes.size() / size_;
    store(bytes.data(), whole);
    bytes = bytes.subspan(whole * size_);
    std::copy(bytes.begin(), bytes.end(), partial_.begin());
    partial_size_ = bytes.size();
  }

  // The values stored so far.
  FloatBuffer take() {
    out_.resize(filled_);
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kFirstRoom = kChunk / sizeof(float);

  void store(const std::byte* bytes, std::size_t count) {
    if (count == 0) return;
    if (count > count_ - filled_)
      throw std::logic_error("VTI reader: more values than the array holds");
    if (count > out_.size() - filled_)
      out_.resize(std::min(count_, std::max({filled_ + count, 2 * out_.size(), kFirstRoom})));
    float* out = out_.data() + filled_;
    filled_ += count;
    if (type_ == ValueType::float32 && !swap_) {
      std::memcpy(out, bytes, count * sizeof(float));
    } else if (type_ == ValueType::float32) {
      for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t word;
        std::memcpy(&word, bytes + 4 * i, 4);
        out[i] = std::bit_cast<float>(__builtin_bswap32(word));
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t word;
        std::memcpy(&word, bytes + 8 * i, 8);
        if (swap_) word = __builtin_bswap64(word);
        out[i] = float(std::bit_cast<double>(word));
      }
    }
  }

  ValueType type_;
  bool swap_;
  std::size_t size_;
  std::size_t count_;
  FloatBuffer out_;
  std::size_t filled_ = 0;
  std::array<std::byte, 8> partial_{};
  std::size_t partial_size_ = 0;
};

// Bytes stored as they are, from a file offset to the end of the file.
class RawBytes {
 public:
  RawBytes(const InputFile& file, std::uint64_t begin) : file_(file), next_(begin) {}

  std::uint64_t available() const { return next_ < file_.size() ? file_.size() - next_ : 0; }

  // False when the file ends first.
  bool read(std::span<std::byte> out) {
    const std::size_t got = file_.read_at(next_, out);
    next_ += got;
    return got == out.size();
  }

  void end_chunk() {}

 private:
  const InputFile& file_;
  std::uint64_t next_;
};

constexpr std::array<std::int8_t, 256> kBase64Digits = [] {
  std::array<std::int8_t, 256> digits{};
  digits.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    digits[std::uint8_t(alphabet[i])] = std::int8_t(i);
  return digits;
}();

// Bytes stored as base64 text in the file bytes [begin, end), whitespace ignored. A group
// of four characters ending in '=' padding closes a chunk; the next chunk starts with the
// next group.
class Base64Bytes {
 public:
  Base64Bytes(const InputFile& file, std::uint64_t begin, std::uint64_t end,
              const ArrayContext& context)
      : file_(file), next_(begin), end_(std::max(begin, std::min(end, file.size()))),
        context_(context) {}

  // An upper bound: three bytes for every four characters left.
  std::uint64_t available() const {
    return (end_ - next_ + (text_.size() - text_pos_)) / 4 * 3 + (group_size_ - group_pos_);
  }

  // False when the text ends first; invalid text is refused.
  bool read(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (group_pos_ == group_size_ && !next_group()) return false;
      const std::size_t take = std::min(out.size() - done, group_size_ - group_pos_);
      std::copy_n(group_.begin() + std::ptrdiff_t(group_pos_), take,
                  out.begin() + std::ptrdiff_t(done));
      group_pos_ += take;
      done += take;
    }
    return true;
  }

  // Drops what is left of the current group: the rest of a chunk that ended inside it.
  void end_chunk() { group_pos_ = group_size_; }

 private:
  // The next character that is not whitespace.
  std::optional<char> next_char() {
    for (;;) {
      while (text_pos_ < text_.size()) {
        const char c = text_[text_pos_++];
        if (!is_xml_space(c)) return c;
      }
      if (next_ >= end_) return std::nullopt;
      text_.resize(std::size_t(std::min<std::uint64_t>(kChunk, end_ - next_)));
      const std::size_t got = file_.read_at(next_, std::as_writable_bytes(std::span(text_)));
      text_.resize(got);
      text_pos_ = 0;
      // A file that shrank since it was opened ends here.
      next_ = got == 0 ? end_ : next_ + got;
    }
  }

  bool next_group() {
    std::array<char, 4> chars;
    std::size_t count = 0;
    while (count < 4) {
      const auto c = next_char();
      if (!c) break;
      chars[count++] = *c;
    }
    if (count == 0) return false;
    if (count < 4) refuse(context_, "its base64 text ends inside a group of four characters");
    std::array<int, 4> digits;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      digits[i] = kBase64Digits[std::uint8_t(chars[i])];
      if (chars[i] == '=' && i >= 2) {
        ++padding;
        digits[i] = 0;
      } else if (digits[i] < 0 || padding > 0) {
        refuse(context_, "it holds invalid base64 text");
      }
    }
    const std::uint32_t bits = std::uint32_t(digits[0]) << 18 | std::uint32_t(digits[1]) << 12 |
                               std::uint32_t(digits[2]) << 6 | std::uint32_t(digits[3]);
    group_ = {std::byte(bits >> 16), std::byte(bits >> 8), std::byte(bits)};
    group_size_ = 3 - padding;
    group_pos_ = 0;
    return true;
  }

  const InputFile& file_;
  std::uint64_t next_;  // file offset of the text after text_
  std::uint64_t end_;
  const ArrayContext& context_;
  std::vector<char> text_;
  std::size_t text_pos_ = 0;
  std::array<std::byte, 3> group_{};
  std::size_t group_size_ = 0;
  std::size_t group_pos_ = 0;
};

// One word of a size header, in host order; nothing when the data ends first.
template <class Source>
std::optional<std::uint64_t> read_word(Source& source, const BinaryFormat& format) {
  const std::size_t size = format.uint64_header ? 8 : 4;
  std::array<std::byte, 8> bytes{};
  if (!source.read(std::span(bytes).first(size))) return std::nullopt;
  if (format.big_endian != (std::endian::native == std::endian::big))
    std::reverse(bytes.begin(), bytes.begin() + std::ptrdiff_t(size));
  if (size == 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data(), 4);
    return word;
  }
  std::uint64_t word;
  std::memcpy(&word, bytes.data(), 8);
  return word;
}

bool swap_values(const BinaryFormat& format) {
  return format.big_endian != (std::endian::native == std::endian::big);
}

const char* header_name(const BinaryFormat& format) {
  return format.uint64_header ? "UInt64" : "UInt32";
}

template <class Source>
FloatBuffer read_uncompressed(Source& source, const BinaryFormat& format, std::int64_t count,
                              const ArrayContext& context) {
  const auto declared = read_word(source, format);
  if (!declared)
    throw std::runtime_error(std::string("Failed to read data_bytes (") + header_name(format) +
                             ") from file.");
  const std::uint64_t expected = std::uint64_t(count) * value_size(format.type);
  if (*declared != expected) length_mismatch(context, "data", *declared, expected);
  if (expected > source.available()) truncated(context, source.available(), expected);

  ValueSink sink(format.type, swap_values(format), std::size_t(count), false);
  std::vector<std::byte> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(expected, kChunk)));
  for (std::uint64_t done = 0; done < expected;) {
    interruptionPoint();
    const auto piece =
        std::span(chunk).first(std::size_t(std::min<std::uint64_t>(expected - done, chunk.size())));
    if (!source.read(piece)) truncated(context, done, expected);
    sink.put(piece);
    done += piece.size();
  }
  return sink.take();
}

// One zlib stream at a time, inflated in pieces; inflateEnd runs however the reader leaves.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream_); }

  void restart() { inflateReset(&stream_); }

  // Inflates from `in` (what is left of it stays for the next call) into `out`; returns the
  // zlib status and the number of bytes written.
  std::pair<int, std::size_t> inflate(std::span<const std::byte>& in, std::span<std::byte> out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    stream_.avail_in = uInt(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = uInt(out.size());
    const int status = ::inflate(&stream_, Z_NO_FLUSH);
    in = in.last(stream_.avail_in);
    return {status, out.size() - stream_.avail_out};
  }

 private:
  z_stream stream_{};
};

template <class Source>
FloatBuffer read_compressed(Source& source, const BinaryFormat& format, std::int64_t count,
                            const ArrayContext& context) {
  const std::uint64_t word = format.uint64_header ? 8 : 4;
  const auto no_header = [&] {
    refuse(context, std::string("its compression header (") + header_name(format) +
                        ") is cut short");
  };
  const auto blocks = read_word(source, format);
  if (!blocks) no_header();
  // Two more words and one per block follow; the file must hold them all.
  if (*blocks > source.available() / word || *blocks + 2 > source.available() / word)
    no_header();
  const auto block_size = read_word(source, format);
  const auto last_size = read_word(source, format);
  if (!block_size || !last_size) no_header();
  std::vector<std::uint64_t> packed(static_cast<std::size_t>(*blocks));
  for (auto& size : packed) {
    const auto value = read_word(source, format);
    if (!value) no_header();
    size = *value;
  }
  source.end_chunk();

  const std::uint64_t expected = std::uint64_t(count) * value_size(format.type);
  const std::uint64_t full = *blocks - (*last_size > 0 && *blocks > 0 ? 1 : 0);
  std::uint64_t total = 0;
  if (*last_size > *block_size || __builtin_mul_overflow(full, *block_size, &total) ||
      __builtin_add_overflow(total, full < *blocks ? *last_size : 0, &total))
    refuse(context, "its compression header is invalid (" + std::to_string(*blocks) +
                        " blocks of " + std::to_string(*block_size) + " bytes, the last of " +
                        std::to_string(*last_size) + ")");
  if (total != expected) length_mismatch(context, "uncompressed data", total, expected);

  // Every block must be in the file and able to inflate to its declared size.
  std::uint64_t packed_total = 0;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const std::uint64_t size = i < full ? *block_size : *last_size;
    if (packed[i] > source.available() - packed_total)
      truncated(context, source.available(), packed_total + packed[i]);
    packed_total += packed[i];
    if (size / kMaxInflation > packed[i] || (size > 0 && packed[i] == 0))
      refuse(context, "block " + std::to_string(i) + " declares " + std::to_string(size) +
                          " bytes from " + std::to_string(packed[i]) +
                          " compressed bytes, more than zlib can produce");
  }

  ValueSink sink(format.type, swap_values(format), std::size_t(count), true);
  Inflater inflater;
  std::vector<std::byte> input(std::size_t(std::min<std::uint64_t>(packed_total, kChunk)));
  std::vector<std::byte> output(kChunk + 1);
  std::uint64_t read_so_far = 0;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const std::uint64_t size = i < full ? *block_size : *last_size;
    const auto invalid = [&](int status) {
      refuse(context, "block " + std::to_string(i) + " is not valid zlib data (" +
                          (zError(status) ? zError(status) : "unknown error") + ")");
    };
    inflater.restart();
    std::uint64_t unread = packed[i];
    std::uint64_t inflated = 0;
    std::span<const std::byte> in;
    for (int status = Z_OK; status != Z_STREAM_END;) {
      interruptionPoint();
      if (in.empty()) {
        // The block's bytes end before its zlib stream does.
        if (unread == 0) invalid(Z_DATA_ERROR);
        const auto piece = std::span(input).first(std::size_t(std::min<std::uint64_t>(unread, input.size())));
        if (!source.read(piece)) truncated(context, read_so_far, packed_total);
        read_so_far += piece.size();
        unread -= piece.size();
        in = piece;
      }
      // Room for the rest of the declared block and one byte more, which would show a block
      // that inflates to more than it declares.
      const auto room = std::span(output).first(
          std::size_t(std::min<std::uint64_t>(size - inflated + 1, output.size())));
      std::size_t got = 0;
      std::tie(status, got) = inflater.inflate(in, room);
      if (status == Z_NEED_DICT) invalid(Z_DATA_ERROR);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) invalid(status);
      if (got > size - inflated)
        refuse(context, "block " + std::to_string(i) + " inflates to more than its declared " +
                            std::to_string(size) + " bytes");
      inflated += got;
      sink.put(std::span(output).first(got));
    }
    if (inflated != size)
      refuse(context, "block " + std::to_string(i) + " inflates to " + std::to_string(inflated) +
                          " bytes, not its declared " + std::to_string(size));
    // Bytes of the block after the end of its stream are passed over.
    while (unread > 0) {
      const auto piece = std::span(input).first(std::size_t(std::min<std::uint64_t>(unread, input.size())));
      if (!source.read(piece)) truncated(context, read_so_far, packed_total);
      read_so_far += piece.size();
      unread -= piece.size();
    }
  }
  return sink.take();
}

template <class Source>
FloatBuffer read_binary(Source& source, const BinaryFormat& format, std::int64_t count,
                               const ArrayContext& context) {
  return format.zlib ? read_compressed(source, format, count, context)
                     : read_uncompressed(source, format, count, context);
}

}  // namespace

FloatBuffer read_raw_values(const InputFile& file, std::uint64_t begin,
                                   const BinaryFormat& format, std::int64_t count,
                                   const ArrayContext& context) {
  RawBytes source(file, begin);
  return read_binary(source, format, count, context);
}

FloatBuffer read_base64_values(const InputFile& file, std::uint64_t begin,
                                      std::uint64_t end, const BinaryFormat& format,
                                      std::int64_t count, const ArrayContext& context) {
  Base64Bytes source(file, begin, end, context);
  return read_binary(source, format, count, context);
}

FloatBuffer read_ascii_values(const InputFile& file, std::uint64_t begin,
                                     std::uint64_t end, ValueType type, std::int64_t count,
                                     const ArrayContext& context) {
  end = std::max(begin, std::min(end, file.size()));
  // Each value takes at least one character and one separator.
  if (std::uint64_t(count) > (end - begin + 1) / 2)
    refuse(context, "its " + std::to_string(end - begin) + " characters of text cannot hold " +
                        std::to_string(count) + " values");

  FloatBuffer out(static_cast<std::size_t>(count));
  std::size_t filled = 0;
  // A number may have any number of digits; the text of one is at most the array's text.
  std::string token;
  const auto take = [&] {
    if (token.empty()) return;
    if (filled == out.size())
      refuse(context, "it holds more than the " + std::to_string(count) +
                          " values of WholeExtent");
    float value = 0.0f;
    std::errc error = std::errc::invalid_argument;
    if (type == ValueType::float32) error = parse_whole(token, value);
    // Float64 text, or float32 text beyond float range or in the subnormal range (which the
    // float parse refuses): read it wide and narrow it.
    if (type == ValueType::float64 || error == std::errc::result_out_of_range) {
      double wide = 0.0;
      error = parse_whole(token, wide);
      value = float(wide);
    }
    if (error != std::errc())
      refuse(context, "its ascii text holds '" + shown(token) + "', which is not a number");
    out.data()[filled++] = value;
    token.clear();
  };

  std::vector<char> text(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - begin)));
  for (std::uint64_t next = begin; next < end;) {
    interruptionPoint();
    const auto piece =
        std::span(text).first(std::size_t(std::min<std::uint64_t>(end - next, text.size())));
    const std::size_t got = file.read_at(next, std::as_writable_bytes(piece));
    if (got == 0) break;  // the file shrank since it was opened
    next += got;
    for (const char c : piece.first(got)) {
      if (is_xml_space(c))
        take();
      else
        token.push_back(c);
    }
  }
  take();
  if (filled < out.size())
    refuse(context, "its ascii text holds " + std::to_string(filled) + " values, WholeExtent " +
                        std::to_string(count));
  return out;
}

}  // namespace pnm::io
