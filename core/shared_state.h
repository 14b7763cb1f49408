// The program's shared state: the imported text and the lines of the last run.
//
// Both are immutable snapshots behind shared pointers. Replacing one never frees memory that a
// running run still reads: every run holds its own reference for as long as it needs it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/line_split.h"
#include "core/memory_need.h"
#include "core/text_encoding.h"
#include "runtime/byte_buffer.h"

namespace quillmere {

using TextSnapshot = std::shared_ptr<const ByteBuffer>;

// The lines of the last run: its text and the separator it was cut at. The pieces themselves
// are cut again when asked for, so the list costs no memory while nobody reads it.
struct LineListData {
  TextSnapshot text;
  std::string separator = "\r\n";
  uint64_t count = 0;
  std::vector<LineSpan> Pieces() const;
};
using LineListSnapshot = std::shared_ptr<const LineListData>;

struct ImportOutcome {
  std::string error;  // empty on success; English: the system's reason or DescribeEn
  // errno, kNotRegularFile or kNotEnoughMemory (runtime/files.h), or kNotValidUtf16
  int error_number = 0;
  std::optional<MemoryShortfall> shortfall;  // when refused for memory
  std::string error_zh;                      // for kNotValidUtf16: the reason in Chinese
  bool ok() const { return error_number == 0; }
};

void InitSharedState();
// Drops the program's references; runs still going keep theirs.
void ReleaseSharedState();

// The current imported text; never null (the empty text when nothing is imported).
TextSnapshot ImportedText();
// The same with the encoding of the file it came from, taken together.
struct ImportedTextData {
  TextSnapshot text;
  TextEncoding encoding = TextEncoding::kBytes;
};
ImportedTextData ImportedTextWithEncoding();
// `bytes` are the text as DecodeText gives it (UTF-8, without a mark, for a UTF-16 file).
void ReplaceImportedText(ByteBuffer bytes, TextEncoding encoding = TextEncoding::kBytes);
// Decodes a file's bytes (see DecodeText) and makes them the imported text. The reason on
// failure, in English; the imported text is then left empty.
ImportOutcome ReplaceImportedFile(ByteBuffer bytes);

LineListSnapshot LineList();
void ReplaceLineList(LineListSnapshot lines);

// Reads the whole file at `path` (as it was when opened) into ImportedText, after checking
// that the memory it needs is there, and decodes it (ReplaceImportedFile). On failure
// ImportedText is left empty.
ImportOutcome ImportFromFile(const std::string& path);

// The same, for the window's status line: empty on success, else the reason (the system's
// words, or in Chinese when memory was short or a UTF-16 text was not valid).
std::string LoadImportedText(const std::string& path);

}  // namespace quillmere
