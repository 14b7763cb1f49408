// quillmere: the desktop program. `quillmere [FILE]` opens the window, with FILE imported when
// it is given; --help and --version print and exit without a display.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/heap_tuning.h"
#include "runtime/window/window_services.h"
#include "ui/program.h"

namespace {

constexpr char kHelp[] =
    "Usage: quillmere [FILE]\n"
    "Remove duplicate lines from a text file, in a small window.\n"
    "\n"
    "Opens the Quillmere window, with FILE imported when it is given (as if chosen with the\n"
    "\"...\" button). Press 开始 (Start) and three files are appended to in the result folder:\n"
    "  过滤重复.txt        every distinct line once, in order of first appearance\n"
    "  出现过重复.txt      the distinct lines whose text occurs again after its first occurrence\n"
    "  未出现过重复.txt    those whose text does not\n"
    "Lines end in CR LF, or in LF when the file holds no CR LF at all; each record is the\n"
    "line's bytes followed by that line end.\n"
    "\n"
    "The result folder is the program's own folder when the program is not installed and that\n"
    "folder can be written; otherwise the Quillmere folder in your Documents folder. The\n"
    "window's context menu (right click) opens it or chooses another, which is remembered.\n"
    "\n"
    "Options:\n"
    "  --help     display this help and exit\n"
    "  --version  output version information and exit\n"
    "\n"
    "For runs without a window, see quillmere-cli(1).\n";

constexpr char kVersion[] = "quillmere " QUILLMERE_VERSION
                            "\n"
                            "Copyright (C) 2026 The Quillmere developers.\n"
                            "License: MIT (the LICENSE file that comes with the program).\n"
                            "This is free software: you are free to change and redistribute it.\n"
                            "There is NO WARRANTY, to the extent permitted by law.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "quillmere: %s\nTry 'quillmere --help' for more information.\n",
               message.c_str());
  return 2;
}

}  // namespace

// Arguments are taken left to right and the first decisive one ends the run: `a --help` prints the
// help and returns 0, while `a b --help` fails at `b` with status 2 before --help is read.
int main(int argc, char** argv) {
  std::string file;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (!options_done && arg == "--version") {
      std::fputs(kVersion, stdout);
      return 0;
    }
    if (!options_done && arg == "--") {
      // From here on a leading dash no longer marks an option, so `-- -x` names the file "-x". A
      // second "--" is itself taken as the file name.
      options_done = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" has length 1, passes the test above and is taken as a file name.
      return UsageError("unrecognized option '" + arg + "'");
    } else if (!file.empty()) {
      return UsageError("only one FILE may be given");
    } else {
      file = arg;
    }
  }
  if (!file.empty()) {
    std::error_code error;
    // The overload with an error code does not throw; on failure the name stays as typed. An
    // absolute name keeps its meaning if the working directory changes later. The clean-up works
    // on the text alone: in /home/u, `../a.txt` becomes /home/a.txt, with no symbolic link
    // followed.
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (!error) file = absolute.lexically_normal().string();
  }
  // Before the window: a restart then costs only the libraries' loading again.
  quillmere::RestartWithTunedHeap(argv);
  // Reached only once the arguments have been accepted, so --help, --version and usage errors
  // return without the runtime being started.
  quillmere::StartWindowRuntime();
  // An empty string here means that no FILE was given.
  quillmere::ProgramStart(file);
}
