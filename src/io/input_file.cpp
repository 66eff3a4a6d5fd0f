#include "io/input_file.hpp"

#include "io/vti_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pnm::io {

InputFile::InputFile(const std::string& path) : path_(path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever; it is then
  // refused below as not a regular file. On a regular file the flag has no effect.
  fd_.value = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_.value < 0) throw VtiOpenError(path, errno);
  struct stat info {};
  if (::fstat(fd_.value, &info) != 0) throw VtiOpenError(path, errno);
  if (S_ISDIR(info.st_mode)) throw VtiOpenError(path, EISDIR);
  if (!S_ISREG(info.st_mode))
    throw std::runtime_error("VTI file " + path + " is not a regular file");
  size_ = std::uint64_t(info.st_size);
}

InputFile::Descriptor::~Descriptor() {
  if (value >= 0) ::close(value);
}

std::size_t InputFile::read_at(std::uint64_t offset, std::span<std::byte> out) const {
  if (offset >= size_) return 0;
  if (out.size() > size_ - offset) out = out.first(std::size_t(size_ - offset));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got =
        ::pread(fd_.value, out.data() + done, out.size() - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw std::runtime_error("VTI file " + path_ + " could not be read: " +
                               std::generic_category().message(errno));
    if (got == 0) break;
    done += std::size_t(got);
  }
  return done;
}

}  // namespace pnm::io
