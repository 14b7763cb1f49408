/*
 * Hands out storage for large arrays and builds ByteBuffer on it. AllocateLarge takes a block from
 * the heap or maps it apart and reports which in a flag; FreeLarge needs the same pointer, size
 * and flag back to pick the matching release. ByteBuffer therefore keeps the block's start as
 * data_ - front_ and its full length in capacity_, whatever part is visible. Results of the paging
 * advice are ignored, since a refusal costs speed, not contents.
 */
#include "runtime/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quillmere {
namespace {
constexpr size_t kMapThreshold = size_t{1} << 21;  // one huge page
}

// With heap_below at 32 MiB, a 4 MiB array comes from the heap under kHuge but is mapped under
// kHugeApart, which sets that limit to 0; below 2 MiB the heap serves both.
void* AllocateLarge(size_t bytes, bool* mapped, bool zeroed, size_t heap_below, Pages pages) {
  *mapped = false;
  if (bytes == 0) return nullptr;
  if (pages == Pages::kHugeApart) heap_below = 0;
  if (bytes >= kMapThreshold && bytes >= heap_below) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (pages != Pages::kSmall) madvise(p, bytes, MADV_HUGEPAGE);
    *mapped = true;
    return p;
  }
  // Only heap memory needs clearing here: anonymous mappings start out as zeros.
  void* p = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  if (pages != Pages::kSmall) AdviseHugePages(p, bytes);
  return p;
}

void AdviseSmallPages(const void* pointer, size_t bytes) {
  if (bytes < kHeapArrayLimit) return;
  constexpr uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<uintptr_t>(pointer) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(pointer) + bytes) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_NOHUGEPAGE);
}

void AdviseHugePages(const void* pointer, size_t bytes) {
  if (bytes < kMapThreshold) return;
  constexpr uintptr_t kPage = 4096;
  const auto begin = (reinterpret_cast<uintptr_t>(pointer) + kPage - 1) & ~(kPage - 1);
  // madvise wants an aligned start but rounds the length up itself, so the last partial page is
  // included.
  const auto end = reinterpret_cast<uintptr_t>(pointer) + bytes;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void PrefaultPages(void* pointer, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  // The start rounds up and the end rounds down: 8192 bytes at 0x1010 give 0x2000 to 0x3000, one
  // page.
  const auto begin = (reinterpret_cast<uintptr_t>(pointer) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(pointer) + bytes) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)pointer;
  (void)bytes;
#endif
}

void FreeLarge(void* pointer, size_t bytes, bool mapped) {
  if (pointer == nullptr) return;
  if (mapped) {
    munmap(pointer, bytes);
  } else {
    std::free(pointer);
  }
}

// The text is written once in order, by the read or the decoding (Pages).
ByteBuffer::ByteBuffer(size_t size) : size_(size), capacity_(size) {
  data_ = static_cast<char*>(
      AllocateLarge(size, &mapped_, /*zeroed=*/false, /*heap_below=*/0, Pages::kSmall));
}

ByteBuffer::ByteBuffer(std::string_view bytes) : ByteBuffer(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

ByteBuffer::~ByteBuffer() { Release(); }

// The member defaults make this an empty buffer first, so the Release inside the assignment finds
// nothing to free.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = other.data_;
    size_ = other.size_;
    front_ = other.front_;
    capacity_ = other.capacity_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = other.front_ = other.capacity_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

void ByteBuffer::Truncate(size_t size) {
  if (size < size_) size_ = size;
}

void ByteBuffer::DropFront(size_t bytes) {
  bytes = std::min(bytes, size_);
  data_ += bytes;
  front_ += bytes;
  size_ -= bytes;
}

void ByteBuffer::DiscardFront(size_t bytes) {
  if (!mapped_) return;
  constexpr uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<uintptr_t>(data_ - front_);  // mappings start on a page
  // Rounding down keeps the page that holds the first byte still wanted: with front_ 3 and bytes
  // 10000 the end lies 10003 past the start, so two pages (8192 bytes) go.
  const auto end = (reinterpret_cast<uintptr_t>(data_) + std::min(bytes, size_)) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void ByteBuffer::Resize(size_t size) {
  // A mapping is moved whole, the bytes dropped before data_ too.
  if (mapped_ && front_ + size >= kMapThreshold) {
    void* p = mremap(data_ - front_, capacity_, front_ + size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p) + front_;
    size_ = size;
    capacity_ = front_ + size;
    return;
  }
  // A heap block, or a mapping that shrinks below 2 MiB, is copied instead. The old block is
  // released only once the new one exists, so a throw leaves the buffer as it was.
  bool mapped = false;
  auto* fresh = static_cast<char*>(AllocateLarge(size, &mapped, /*zeroed=*/false,
                                                 /*heap_below=*/0, Pages::kSmall));
  if (size_ > 0 && size > 0) std::memcpy(fresh, data_, std::min(size, size_));
  Release();
  data_ = fresh;
  size_ = capacity_ = size;
  mapped_ = mapped;
}

void ByteBuffer::Release() {
  if (data_ != nullptr) FreeLarge(data_ - front_, capacity_, mapped_);
  data_ = nullptr;
  size_ = front_ = capacity_ = 0;
  mapped_ = false;
}

}  // namespace quillmere
