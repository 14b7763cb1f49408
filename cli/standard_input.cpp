#include "cli/standard_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/memory_need.h"
#include "core/shared_state.h"
#include "runtime/byte_buffer.h"
#include "runtime/files.h"

namespace quillmere::cli {
namespace {

// Large buffers are mapped, so capacity not yet read into costs address space, not memory.
constexpr size_t kFirstCapacity = size_t{16} << 20;

}  // namespace

std::string LoadStandardInput(const std::function<void(uint64_t read, uint64_t total)>& progress) {
  ReplaceImportedText(ByteBuffer());
  uint64_t total = 0;
  struct stat info {};
  if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
    const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at >= 0 && info.st_size > at) total = static_cast<uint64_t>(info.st_size - at);
  }
  ByteBuffer buffer;
  size_t filled = 0;
  try {
    for (;;) {
      if (filled == buffer.size()) {
        // Growing copies what is there: refuse while there is still room to say so.
        if (auto shortfall = CheckMemory(ImportMemoryNeed(filled))) return DescribeEn(shortfall);
        ByteBuffer larger(filled == 0 ? std::max<size_t>(total + 1, kFirstCapacity)
                                      : buffer.size() * 2);
        if (filled > 0) std::memcpy(larger.data(), buffer.data(), filled);
        buffer = std::move(larger);
      }
      const ssize_t n = read(STDIN_FILENO, buffer.data() + filled, buffer.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemReason(errno);
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
      if (progress) progress(filled, total);
    }
  } catch (const std::bad_alloc&) {
    return DescribeEn(std::nullopt);
  }
  buffer.Truncate(filled);
  return ReplaceImportedFile(std::move(buffer)).error;
}

}  // namespace quillmere::cli
