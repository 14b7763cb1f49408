/*
 * Turns the outcome of a run into text. Help and version are handed back as strings for main to
 * write to standard output, while errors and the summary are built here and pass through
 * PrintLine, which puts the program's name in front and sends them to standard error. Callers
 * supply the reason for a failure already in words, so these functions only choose the sentence
 * around it and how the name in it is shown. None of them ends the process or sets an exit status;
 * that stays with main and Run.
 */
#include "cli/messages.h"

#include <cinttypes>
#include <cstdio>

#include "cli/stop_signals.h"
#include "runtime/quoting.h"

namespace quillmere::cli {
namespace {

// Starts the error lines, the summary and the version text. The help text and the hint in
// PrintUsageError spell the name out themselves, so a rename has to touch those too.
constexpr char kProgram[] = "quillmere-cli";

// `message` comes without the program's name and without a line end; both are added here.
void PrintLine(std::string_view message) {
  EndingNow();  // every line but the usage error's is the run's last
  // The precision bounds the read, since a string_view need not end in a null byte. Passing the
  // message as an argument keeps a '%' in a file name from being taken as a format.
  std::fprintf(stderr, "%s: %.*s\n", kProgram, static_cast<int>(message.size()), message.data());
}

// Stands in for '+', which does not join a std::string and a string_view here.
std::string Joined(std::string_view a, std::string_view b) { return std::string(a).append(b); }

}  // namespace

// help2man turns this into the man page: "Usage:" gives the synopsis, lines ending in ':' open
// sections, and indented lines starting with '-' become the option list.
const char kHelpText[] =
    "Usage: quillmere-cli [OPTION]... FILE\n"
    "Remove duplicate lines from a text file, keeping the first of each.\n"
    "\n"
    "Reads FILE whole, as bytes (standard input when FILE is -), and appends its\n"
    "distinct lines, in order of first appearance, to three files in the result\n"
    "folder:\n"
    "  过滤重复.txt      every distinct line once\n"
    "  出现过重复.txt    the distinct lines that occur again later\n"
    "  未出现过重复.txt  the distinct lines that do not\n"
    "Each record is the line's bytes, unchanged, followed by the line separator in\n"
    "effect. Blank lines are never written. Existing files are appended to; a file is\n"
    "created by its first record.\n"
    "\n"
    "By default a line occurs again when its text occurs anywhere later in the file,\n"
    "also inside a longer line or across a line end; --whole-lines asks for the same\n"
    "whole line instead.\n"
    "\n"
    "Options:\n"
    "  -o, --out-dir=DIR    write the result files in DIR (default: the current\n"
    "                       directory)\n"
    "      --newline=WHICH  the line separator: auto (the default) takes CR LF when\n"
    "                       the text holds any CR LF, else LF when it holds any LF;\n"
    "                       crlf and lf take that one\n"
    "      --whole-lines    a distinct line occurs again only when the same whole line\n"
    "                       stands again later\n"
    "      --print=CLASS    write only one class of lines to standard output and no\n"
    "                       result file: distinct, again or once (DIR is not used)\n"
    "  -q, --quiet          no summary line and no progress bar on standard error\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "At the end, one line on standard error tells how many lines were read, how many\n"
    "are distinct, occur again, occur once or were blank, the seconds taken and where\n"
    "the results went. When standard error is a terminal and the run takes more than\n"
    "a second, a progress bar shows there meanwhile.\n"
    "\n"
    "Exit status:\n"
    "  0  success, also when a reader of --print's output stops early\n"
    "  1  FILE cannot be read (no result file is touched), a result file or standard\n"
    "     output cannot be written, or there is not enough memory for the run\n"
    "  2  a usage error\n"
    "\n"
    "Examples:\n"
    "  The three result files, in the folder results:\n"
    "    $ quillmere-cli names.txt --out-dir results\n"
    "  The lines of an LF file (what Linux tools write) that stand again later:\n"
    "    $ quillmere-cli --newline=lf --whole-lines --print=again in.txt\n"
    "  The first ten lines of a pipe's output whose text occurs only once:\n"
    "    $ generate | quillmere-cli --print=once --quiet - | head\n";

// QUILLMERE_VERSION has to be a string literal, because it is pasted between its neighbours at
// compile time. The text carries its own line end, as fputs adds none.
std::string VersionText() { return Joined(kProgram, " (Quillmere) " QUILLMERE_VERSION "\n"); }

// Just the exact name "-" is special; "./-" is quoted like other file names.
std::string ShownName(std::string_view path) {
  if (path == "-") return "standard input";
  return QuotedName(path);  // one line, whatever the name holds
}

// `message` is a clause without a full stop, since the hint follows it after a semicolon: "missing
// FILE (or '-' for standard input); see 'quillmere-cli --help'".
void PrintUsageError(std::string_view message) {
  PrintLine(Joined(message, "; see 'quillmere-cli --help'"));
}

void PrintCannotRead(std::string_view file, std::string_view reason) {
  PrintLine("cannot read " + ShownName(file) + ": " + std::string(reason));
}

void PrintCannotWriteResults(std::string_view directory, std::string_view reason) {
  // A folder named "-" is just that.
  PrintLine("cannot write result files in " + QuotedName(directory) + ": " + std::string(reason));
}

void PrintCannotWriteOutput(std::string_view reason) {
  PrintLine(Joined("cannot write standard output: ", reason));
}

// An empty `shortfall` is a normal input: PrintRun leaves it so when an allocation fails with
// std::bad_alloc and no figures are known.
void PrintNotEnoughMemory(const std::optional<MemoryShortfall>& shortfall) {
  PrintLine(DescribeEn(shortfall));
}

void PrintSummary(const DedupStats& stats, double seconds, std::string_view folder) {
  // The fixed words take 81 characters and five 20-digit counts at most 100, which leaves 74 for
  // the seconds before the closing null. A new field has to fit in that, or snprintf cuts the line
  // short.
  char numbers[256];
  std::snprintf(numbers, sizeof numbers,
                "lines read: %" PRIu64 ", distinct: %" PRIu64 ", occur again: %" PRIu64
                ", once: %" PRIu64 ", blank lines skipped: %" PRIu64 ", seconds: %.2f",
                stats.lines, stats.distinct, stats.again, stats.once, stats.blank, seconds);
  // The folder is joined on outside the buffer, so a long path is not cut.
  PrintLine(Joined(numbers, ", written to: ") +
            (folder.empty() ? "standard output" : ShownName(folder)));
}

}  // namespace quillmere::cli
