// The program's shared state: the imported text and the lines of the last run.
//
// Both are immutable snapshots behind shared pointers. Replacing one never frees memory that a
// running run still reads: every run holds its own reference for as long as it needs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/line_split.h"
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

// Reads the whole file at `path` into ImportedText. On failure ImportedText is left empty and
// the system's reason is returned; on success the result is empty.
std::string LoadImportedText(const std::string& path);

}  // namespace quillmere
