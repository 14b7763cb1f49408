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

void InitSharedState();
// Drops the program's references; runs still going keep theirs.
void ReleaseSharedState();

// The current imported text; never null (the empty text when nothing is imported).
TextSnapshot ImportedText();
void ReplaceImportedText(ByteBuffer bytes);

LineListSnapshot LineList();
void ReplaceLineList(LineListSnapshot lines);

struct ImportOutcome {
  std::string error;     // empty on success; English: the system's reason or DescribeEn
  int error_number = 0;  // errno, kNotRegularFile or kNotEnoughMemory (runtime/files.h)
  std::optional<MemoryShortfall> shortfall;  // when refused for memory before reading
  bool ok() const { return error_number == 0; }
};

// Reads the whole file at `path` (as it was when opened) into ImportedText, after checking
// that the memory it needs is there. On failure ImportedText is left empty.
ImportOutcome ImportFromFile(const std::string& path);

// The same, for the window's status line: empty on success, else the reason (the system's
// words, or DescribeZh when memory was short).
std::string LoadImportedText(const std::string& path);

}  // namespace quillmere
