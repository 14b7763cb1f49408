// The command line of quillmere-cli, parsed with getopt_long.
#pragma once

#include <optional>
#include <string>

#include "core/dedup_engine.h"

namespace quillmere::cli {

// The one class of lines --print writes to standard output.
enum class PrintClass : uint8_t { kDistinct, kAgain, kOnce };

struct CliOptions {
  std::string file;  // "-" reads standard input
  std::string out_dir = ".";
  Newline newline = Newline::kAuto;
  Rule rule = Rule::kSubstring;
  std::optional<PrintClass> print;  // set: no result file, that class to standard output
  bool quiet = false;
};

struct ParsedArguments {
  enum class Action : uint8_t { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  CliOptions options;
  std::string error;  // for kUsageError: one line naming what was wrong
};

ParsedArguments ParseArguments(int argc, char** argv);

}  // namespace quillmere::cli
