// UTF-16 texts for the tests, made here without the program's own decoder: the file's bytes,
// and the literal method run on its text, the UTF-16 code units themselves (on valid UTF-16,
// a run of whole characters occurs exactly where its units do), as the result files' bytes.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "tests/literal_run.h"

namespace quillmere::testing {

inline std::string Utf16Bytes(std::u16string_view text, bool little) {
  std::string bytes;
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xff);
    bytes += little ? low : high;
    bytes += little ? high : low;
  }
  return bytes;
}

inline std::string Utf16Mark(bool little) { return little ? "\xff\xfe" : "\xfe\xff"; }

// A file as a Windows editor saves it: the mark, then the text.
inline std::string Utf16File(std::u16string_view text, bool little) {
  return Utf16Mark(little) + Utf16Bytes(text, little);
}

// The result files of one run over `text` into fresh files, as bytes: each file starts with
// the mark. Cut at CR LF when the text holds one, else at LF; empty lines are never written.
inline ResultTexts Utf16LiteralRun(std::u16string_view text, bool little) {
  const std::u16string_view separator = text.find(u"\r\n") != std::u16string_view::npos ? u"\r\n"
                                        : text.find(u'\n') != std::u16string_view::npos ? u"\n"
                                                                                        : u"\r\n";
  std::u16string distinct, again, once;
  std::set<std::u16string_view> seen;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(separator, start);
    if (end == std::u16string_view::npos) end = text.size();
    const std::u16string_view line = text.substr(start, end - start);
    start = end + separator.size();
    if (line.empty() || !seen.insert(line).second) continue;
    const size_t first = text.find(line);
    const bool occurs_again = text.find(line, first + line.size()) != std::u16string_view::npos;
    (occurs_again ? again : once).append(line).append(separator);
    distinct.append(line).append(separator);
  }
  const auto file = [&](const std::u16string& records) {
    return records.empty() ? std::string() : Utf16File(records, little);
  };
  return {file(distinct), file(again), file(once)};
}

}  // namespace quillmere::testing
