#pragma once
// A regular file opened for reading at explicit offsets. Its size is taken once, when it is
// opened, and every read is bounded by it: a file that grows meanwhile is read as it was,
// one that shrinks shows up as a short read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pnm::io {

class InputFile {
 public:
  // Throws VtiOpenError when the file cannot be opened or is a directory, and
  // std::runtime_error when it is not a regular file (a FIFO or a device, which could
  // block or never end).
  explicit InputFile(const std::string& path);

  std::uint64_t size() const { return size_; }

  // Reads up to out.size() bytes at `offset`, fewer only at the end of the file (as sized
  // at opening) or when the file shrank. Returns the number of bytes read.
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) const;

 private:
  // Closes the descriptor, also when the constructor throws after opening it.
  struct Descriptor {
    int value = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
  };

  Descriptor fd_;
  std::uint64_t size_ = 0;
  std::string path_;
};

}  // namespace pnm::io
