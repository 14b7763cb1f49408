// An owned, fixed-size run of bytes that is filled once and then only read. Large buffers are
// mapped directly and ask for transparent huge pages, since page faults dominate the cost of
// touching a few hundred megabytes here.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace quillmere {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(size_t size);  // contents are unspecified until written
  explicit ByteBuffer(std::string_view bytes);
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // Shrinks the visible size (after a short read); never grows.
  void Truncate(size_t size);

 private:
  void Release();
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// Raw storage for large arrays of trivially copyable values: no zero-filling, huge pages
// where the kernel grants them.
void* AllocateLarge(size_t bytes, bool* mapped);
void FreeLarge(void* pointer, size_t bytes, bool mapped);

}  // namespace quillmere
