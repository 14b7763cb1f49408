// Everything quillmere-cli says: help, version, errors and the summary. Errors and the
// summary are one line each on standard error, starting "quillmere-cli: ".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/dedup_engine.h"
#include "core/memory_need.h"

namespace quillmere::cli {

// The text of --help; the man page is made from it too.
extern const char kHelpText[];
std::string VersionText();

// How a file or folder name appears in a message; "-" is standard input, control characters
// are quoted as the shell would ($'a\nb').
std::string ShownName(std::string_view path);

void PrintUsageError(std::string_view message);  // exit status 2 follows
void PrintCannotRead(std::string_view file, std::string_view reason);
void PrintCannotWriteResults(std::string_view directory, std::string_view reason);
void PrintCannotWriteOutput(std::string_view reason);
void PrintNotEnoughMemory(const std::optional<MemoryShortfall>& shortfall);

// "lines read: 6, distinct: 3, occur again: 2, once: 1, blank lines skipped: 1, seconds: 0.01,
// written to: /tmp/out"; `folder` empty for standard output.
void PrintSummary(const DedupStats& stats, double seconds, std::string_view folder);

}  // namespace quillmere::cli
