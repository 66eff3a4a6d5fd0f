#pragma once
// The reader's values: float32 in memory of their own, which the returned array owns.
//
// The memory comes from malloc and changes size with realloc. Where the reader cannot know
// how many values the file really holds (compressed data), it grows the buffer as values
// arrive; realloc then moves a large buffer by remapping its pages, without copying it and
// without holding the old and the new buffer at once.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace pnm {

class FloatBuffer {
 public:
  FloatBuffer() = default;
  explicit FloatBuffer(std::size_t count) { resize(count); }

  float* data() { return values_.get(); }
  const float* data() const { return values_.get(); }
  std::size_t size() const { return size_; }

  // Keeps the first min(count, size()) values; the others are left uninitialised. Throws
  // std::bad_alloc, leaving the buffer as it was, when the memory is not there.
  void resize(std::size_t count) {
    if (count == size_) return;
    if (count == 0) {
      values_.reset();
      size_ = 0;
      return;
    }
    if (count > std::size_t(-1) / sizeof(float)) throw std::bad_alloc();
    void* grown = std::realloc(values_.get(), count * sizeof(float));
    if (grown == nullptr) throw std::bad_alloc();
    static_cast<void>(values_.release());
    values_.reset(static_cast<float*>(grown));
    size_ = count;
  }

 private:
  struct Free {
    void operator()(float* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<float, Free> values_;
  std::size_t size_ = 0;
};

}  // namespace pnm
