// An owned, fixed-size run of bytes that is filled once and then only read. Large buffers are
// mapped directly, in small pages (see Pages).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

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
  // Starts the visible bytes `bytes` further on (past a byte-order mark), without a copy.
  void DropFront(size_t bytes);
  // Gives the memory of the first `bytes` visible bytes back to the system where it can (whole
  // pages of a mapped buffer): they read as anything after this. For a buffer consumed front to
  // back into another, so that the two never take their whole size together.
  void DiscardFront(size_t bytes);
  // Makes the buffer `size` bytes long, keeping what it holds up to that size. A mapped buffer
  // is moved by the kernel: no copy is made, and the old and the new never take memory or
  // address space side by side. Throws std::bad_alloc when there is no room.
  void Resize(size_t size);

 private:
  void Release();
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t front_ = 0;  // bytes dropped before data_
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// The pages a large array asks for. Huge pages spare an array read at random the misses of
// its page table; but on a virtual machine whose free memory goes back to its host, a huge
// page often comes from a block the host took back, and each of its small pages then costs a
// fault in the host at the first touch, where small pages mostly come from memory freed
// moments before. So small pages (kSmall) for what is written once in order and then read
// mostly in order (the text, the line starts, the lines filed by part, the distinct lines, the
// lists of lines and the anchors' entries), huge pages for the tables and counters read at
// random (every array in small pages: mixed-50M 14.2 -> 15.5 s). Runs after a pause of 3 s, against
// the text alone in small pages: real-shaped 10M 5.19 -> 4.71 s, `gen_lines mixed` 10M 2.42 -> 2.16
// s, the kernel's 1.19 GB of sources 9.13 -> 8.79 s; run after run the same at 1M lines. The heap
// takes small pages too (heap_tuning.h), and the tables and the sample's counters are mapped apart
// in huge pages from one huge page up (kHugeApart), where the heap held those under 32 MiB in huge
// pages: after a pause of 1.5 s, real-shaped 1M 0.48 -> 0.44 s, logs 1M 0.43 -> 0.41 s; run after
// run C source 3M 0.65 -> 0.62 s, but mixed-1M 0.18 -> 0.20 s.
enum class Pages { kHuge, kHugeApart, kSmall };

// Raw storage for large arrays of trivially copyable values, in the pages asked for, and no
// zero-filling unless asked for (fresh mappings are zero already). Below `heap_below` bytes,
// from the C library's heap.
void* AllocateLarge(size_t bytes, bool* mapped, bool zeroed = false, size_t heap_below = 0,
                    Pages pages = Pages::kHuge);
void FreeLarge(void* pointer, size_t bytes, bool mapped);
// Asks for huge pages for storage not yet touched, such as a large vector's reserved room:
// on virtual machines each fresh small page costs a fault of its own.
void AdviseHugePages(const void* pointer, size_t bytes);
// Asks for small pages for storage not yet touched that the C library mapped apart (blocks
// from kHeapArrayLimit up), where the kernel might give huge pages unasked. Smaller blocks
// share the heap's mapping, in small pages already (heap_tuning.h).
void AdviseSmallPages(const void* pointer, size_t bytes);
// Has the kernel map the pages of [pointer, pointer + bytes) now, as a write would, without
// changing what they hold. The costly part of a fresh page is its first touch; a thread that
// maps its share of a large array ahead of a loop that fills it in order shares that out.
// Whole pages inside the range only; does nothing where the kernel cannot (before Linux 5.14).
void PrefaultPages(void* pointer, size_t bytes);

// Arrays below this size come from the C library's heap. Each step of a run frees arrays whose
// place the next step's arrays take, and a heap tuned for the run (heap_tuning.h, whose blocks
// from this size up are mapped apart) hands the freed memory on, where every page of a fresh
// mapping is touched for the first time: the costly part on a virtual machine (1M lines: 2,785
// page faults, 636 so). Larger arrays are mapped apart and go back to the system when freed.
constexpr size_t kHeapArrayLimit = size_t{32} << 20;

template <typename T>
class LargeArray {
 public:
  LargeArray() = default;
  explicit LargeArray(size_t count, bool zeroed = false, Pages pages = Pages::kHuge)
      : count_(count) {
    data_ =
        static_cast<T*>(AllocateLarge(count * sizeof(T), &mapped_, zeroed, kHeapArrayLimit, pages));
  }
  ~LargeArray() { FreeLarge(data_, count_ * sizeof(T), mapped_); }
  LargeArray(LargeArray&& other) noexcept { *this = std::move(other); }
  LargeArray& operator=(LargeArray&& other) noexcept {
    if (this != &other) {
      FreeLarge(data_, count_ * sizeof(T), mapped_);
      data_ = other.data_;
      count_ = other.count_;
      mapped_ = other.mapped_;
      other.data_ = nullptr;
      other.count_ = 0;
    }
    return *this;
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return count_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t count_ = 0;
  bool mapped_ = false;
};

}  // namespace quillmere
