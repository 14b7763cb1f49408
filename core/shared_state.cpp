/*
 * Keeps the imported text, its encoding and the last run's line list behind one mutex, held only
 * while pointers are copied or swapped. An import runs from ImportFromFile, which empties the text
 * and checks memory as the file is read, through ReplaceImportedFile, which decodes, to
 * ReplaceImportedText, which publishes the result. LineList gives null before InitSharedState or a
 * first ReplaceLineList, and again after ReleaseSharedState; ImportedText gives an empty buffer
 * instead.
 */
#include "core/shared_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "runtime/files.h"

namespace quillmere {
namespace {

std::mutex state_mutex;
TextSnapshot imported_text;
TextEncoding imported_encoding = TextEncoding::kBytes;
LineListSnapshot line_list;

// About how many lines a file of `size` bytes holds, from the line ends in a few samples of it.
uint64_t SampledLines(const std::string& path, uint64_t size) {
  constexpr size_t kSample = size_t{256} << 10;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 1;
  std::string sample(kSample, '\0');
  uint64_t sampled = 0, ends = 0;
  for (uint64_t part = 0; part < 8; ++part) {
    // The samples start at each eighth of the file. In a small file they overlap, which does
    // little harm because bytes and line ends are counted from the same samples.
    const ssize_t n = pread(fd, sample.data(), kSample, static_cast<off_t>(size / 8 * part));
    if (n <= 0) break;
    sampled += static_cast<uint64_t>(n);
    // Only the first n bytes count: after a short read the rest of the buffer still holds the
    // sample before.
    ends += static_cast<uint64_t>(std::count(sample.begin(), sample.begin() + n, '\n'));
  }
  close(fd);
  if (sampled == 0) return 1;
  // Scales the ends found up to the whole file: 50,000 ends in 2 MiB of samples from an 8 MiB file
  // give 200,000 lines. Working in double keeps the product from overflowing.
  return std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(size) / sampled * ends));
}

const TextSnapshot& EmptyText() {
  static const TextSnapshot empty = std::make_shared<const ByteBuffer>();
  return empty;
}

}  // namespace

std::vector<LineSpan> LineListData::Pieces() const {
  const LineStarts lines = SplitLines(text->view(), separator);
  std::vector<LineSpan> pieces;
  for (size_t i = 0; i < lines.size(); ++i) pieces.push_back(lines[i]);
  return pieces;
}

void InitSharedState() {
  std::lock_guard<std::mutex> lock(state_mutex);
  line_list = std::make_shared<const LineListData>(LineListData{EmptyText()});
}

void ReleaseSharedState() {
  TextSnapshot text;
  LineListSnapshot lines;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    text.swap(imported_text);
    lines.swap(line_list);
  }
  // The last references (if these are) are dropped outside the lock.
}

TextSnapshot ImportedText() { return ImportedTextWithEncoding().text; }

ImportedTextData ImportedTextWithEncoding() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return {imported_text ? imported_text : EmptyText(), imported_encoding};
}

void ReplaceImportedText(ByteBuffer bytes, TextEncoding encoding) {
  // Declared before the lock, so it is destroyed after it: the old text swapped into it is let go
  // with the mutex already free.
  auto fresh = std::make_shared<const ByteBuffer>(std::move(bytes));
  std::lock_guard<std::mutex> lock(state_mutex);
  imported_text.swap(fresh);
  // Set under the same lock as the text, so no reader pairs a new text with the old encoding.
  imported_encoding = encoding;
}

ImportOutcome ReplaceImportedFile(ByteBuffer bytes) {
  DecodedText decoded = DecodeText(std::move(bytes));
  ImportOutcome outcome;
  // A failed decode returns before anything is stored.
  if (!decoded.ok()) {
    outcome.error_number = decoded.error_number;
    outcome.shortfall = decoded.shortfall;
    if (decoded.error_number == kNotValidUtf16) {
      outcome.error = DescribeNotValidEn(decoded);
      outcome.error_zh = DescribeNotValidZh(decoded);
    } else {
      outcome.error = DescribeEn(decoded.shortfall);
    }
    return outcome;
  }
  ReplaceImportedText(std::move(decoded.text), decoded.encoding);
  return outcome;
}

LineListSnapshot LineList() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return line_list;
}

void ReplaceLineList(LineListSnapshot lines) {
  std::lock_guard<std::mutex> lock(state_mutex);
  // The old list leaves in the parameter, which outlives the lock.
  line_list.swap(lines);
}

ImportOutcome ImportFromFile(const std::string& path) {
  ReplaceImportedText(ByteBuffer());  // the previous import is gone whatever happens next
  ImportOutcome outcome;
  ReadResult read = ReadWholeFile(path, [&](uint64_t bytes) {
    outcome.shortfall = CheckMemory(ImportMemoryNeed(bytes));
    // Refused: say what the run that would follow needs in all, its lines guessed from a sample.
    if (outcome.shortfall) {
      // The larger figure is kept, so the guess can raise the reported need but never lower it.
      outcome.shortfall->need = std::max(outcome.shortfall->need,
                                         bytes + RunMemoryNeed(bytes, SampledLines(path, bytes)));
    }
    return !outcome.shortfall;
  });
  if (!read.ok()) {
    outcome.error_number = read.error_number;
    outcome.error =
        read.error_number == kNotEnoughMemory ? DescribeEn(outcome.shortfall) : read.error;
    return outcome;
  }
  return ReplaceImportedFile(std::move(read.bytes));
}

std::string LoadImportedText(const std::string& path) {
  const ImportOutcome outcome = ImportFromFile(path);
  if (outcome.error_number == kNotEnoughMemory) return DescribeZh(outcome.shortfall);
  if (outcome.error_number == kNotValidUtf16) return outcome.error_zh;
  return outcome.error;
}

}  // namespace quillmere
