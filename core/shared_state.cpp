#include "core/shared_state.h"

#include <mutex>

#include "runtime/files.h"

namespace quillmere {
namespace {

std::mutex state_mutex;
TextSnapshot imported_text;
TextEncoding imported_encoding = TextEncoding::kBytes;
LineListSnapshot line_list;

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
  auto fresh = std::make_shared<const ByteBuffer>(std::move(bytes));
  std::lock_guard<std::mutex> lock(state_mutex);
  imported_text.swap(fresh);
  imported_encoding = encoding;
}

ImportOutcome ReplaceImportedFile(ByteBuffer bytes) {
  DecodedText decoded = DecodeText(std::move(bytes));
  ImportOutcome outcome;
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
  line_list.swap(lines);
}

ImportOutcome ImportFromFile(const std::string& path) {
  ReplaceImportedText(ByteBuffer());  // the previous import is gone whatever happens next
  ImportOutcome outcome;
  ReadResult read = ReadWholeFile(path, [&](uint64_t bytes) {
    outcome.shortfall = CheckMemory(ImportMemoryNeed(bytes));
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
