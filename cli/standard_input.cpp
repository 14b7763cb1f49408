#include "cli/standard_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/memory_need.h"
#include "core/shared_state.h"
#include "runtime/byte_buffer.h"
#include "runtime/files.h"

namespace quillmere::cli {
namespace {

constexpr size_t kFirstCapacity = size_t{16} << 20;
constexpr size_t kLeastGrowth = size_t{1} << 20;

// Refused while reading: told for the whole run, which needs at least the bytes read so far
// and the room to take more, and a run over them.
MemoryShortfall ReadingShortfall(std::string_view read, size_t more) {
  const uint64_t lines = std::count(read.begin(), read.end(), '\n') + 1;
  MemoryShortfall shortfall;
  shortfall.need = read.size() + std::max<uint64_t>(more, RunMemoryNeed(read.size(), lines));
  shortfall.at_least = true;
  shortfall.room = MemoryRoomNow();
  shortfall.room.bytes += read.size();
  return shortfall;
}

}  // namespace

std::string LoadStandardInput(const std::function<void(uint64_t read, uint64_t total)>& progress) {
  ReplaceImportedText(ByteBuffer());
  uint64_t total = 0;
  struct stat info {};
  if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
    const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at >= 0 && info.st_size > at) total = static_cast<uint64_t>(info.st_size - at);
  }
  // The buffer grows in place (see ByteBuffer::Resize): the old and the new never take memory
  // side by side. It doubles while there is room for that, then takes what room is left.
  ByteBuffer buffer;
  size_t filled = 0;
  size_t more = 0;
  try {
    for (;;) {
      if (filled == buffer.size()) {
        more = filled == 0 ? std::max<size_t>(total + 1, kFirstCapacity) : buffer.size();
        if (CheckMemory(more)) {
          more = std::min<size_t>(more, MemoryRoomNow().bytes / 2);
          if (more < kLeastGrowth) return DescribeEn(ReadingShortfall(buffer.view(), kLeastGrowth));
        }
        buffer.Resize(filled + more);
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
    // What was not filled goes back, before the run's own need is checked.
    buffer.Resize(filled);
  } catch (const std::bad_alloc&) {
    buffer.Truncate(filled);
    return DescribeEn(ReadingShortfall(buffer.view(), more));
  }
  return ReplaceImportedFile(std::move(buffer)).error;
}

}  // namespace quillmere::cli
