// quillmere-cli: the de-duplication run without a window, for scripts, tests and benchmarks.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/run.h"
#include "core/shared_state.h"

namespace {

constexpr char kUsage[] =
    "usage: quillmere-cli FILE [--out-dir DIR]\n"
    "\n"
    "Reads FILE whole, as bytes, and appends its distinct lines (split at CR LF) to three\n"
    "files in DIR (default: the current directory):\n"
    "  过滤重复.txt        every distinct line once, in order of first appearance\n"
    "  出现过重复.txt      the distinct lines whose text occurs again after its first occurrence\n"
    "  未出现过重复.txt    those whose text does not\n"
    "Each record is the line's bytes followed by CR LF. Existing files are appended to.\n"
    "\n"
    "Exit status: 0 on success; 1 if FILE cannot be read (no result file is touched) or a\n"
    "result file cannot be written; 2 for a usage error.\n";

int UsageError(const char* message) {
  std::fprintf(stderr, "quillmere-cli: %s\n(try 'quillmere-cli --help')\n", message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::string out_dir = ".";
  bool have_file = false;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == "--out-dir") {
      if (++i >= argc) return UsageError("--out-dir needs a directory");
      out_dir = argv[i];
    } else if (!options_done && arg.rfind("--out-dir=", 0) == 0) {
      out_dir = arg.substr(std::strlen("--out-dir="));
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return UsageError(("unknown option " + arg).c_str());
    } else if (have_file) {
      return UsageError("only one FILE may be given");
    } else {
      file = arg;
      have_file = true;
    }
  }
  if (!have_file) return UsageError("missing FILE");
  if (out_dir.empty()) return UsageError("--out-dir needs a directory");

  quillmere::InitSharedState();
  const std::string read_error = quillmere::LoadImportedText(file);
  if (!read_error.empty()) {
    std::fprintf(stderr, "quillmere-cli: cannot read %s: %s\n", file.c_str(), read_error.c_str());
    return 1;
  }
  const quillmere::RunOutcome outcome = quillmere::RunDeduplicationInto(out_dir);
  if (!outcome.ok()) {
    std::fprintf(stderr, "quillmere-cli: cannot write result files in %s: %s\n", out_dir.c_str(),
                 outcome.error.c_str());
    return 1;
  }
  return 0;
}
