/*
 * Turns argv into a ParsedArguments: what to do, the options for a run, or one line saying what
 * was wrong. ParseArguments loops over getopt_long, storing values as they come, and then takes
 * the single operand left behind the options. It returns at the first error or at the first
 * request for help or version, so later arguments go unchecked. Parsing uses getopt's global state
 * and reorders argv.
 */
#include "cli/options.h"

#include <getopt.h>

#include <cstring>
#include <string_view>

namespace quillmere::cli {
namespace {

// Long-only options get codes outside the range of short option letters.
enum : int { kNewline = 256, kWholeLines, kPrint, kVersion };

// The leading ':' makes getopt_long return ':' for a missing value, apart from the '?' of other
// errors.
constexpr char kShortOptions[] = ":o:qh";
// 'o', 'q' and 'h' share their codes with the short letters, so one case serves both forms. The
// zero entry ends the table.
const option kLongOptions[] = {
    {"out-dir", required_argument, nullptr, 'o'},
    {"newline", required_argument, nullptr, kNewline},
    {"whole-lines", no_argument, nullptr, kWholeLines},
    {"print", required_argument, nullptr, kPrint},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Names match exactly, case included. A new one also belongs in the choices ParseArguments lists
// in its error, and in the help.
std::optional<Newline> NewlineNamed(std::string_view name) {
  if (name == "auto") return Newline::kAuto;
  if (name == "crlf") return Newline::kCrLf;
  if (name == "lf") return Newline::kLf;
  return std::nullopt;
}

std::optional<PrintClass> PrintClassNamed(std::string_view name) {
  if (name == "distinct") return PrintClass::kDistinct;
  if (name == "again") return PrintClass::kAgain;
  if (name == "once") return PrintClass::kOnce;
  return std::nullopt;
}

// The option as the user wrote it, without any "=value".
std::string WrittenOption(const char* arg) {
  // Without a '=', find gives npos and substr keeps the whole argument: "--quiet=1" and "--quiet"
  // both give "--quiet".
  const std::string_view written(arg);
  return std::string(written.substr(0, written.find('=')));
}

ParsedArguments UsageError(std::string message) {
  ParsedArguments parsed;
  parsed.action = ParsedArguments::Action::kUsageError;
  parsed.error = std::move(message);
  return parsed;
}

std::string InvalidValue(const char* value, const char* option, const char* choices) {
  return "invalid value '" + std::string(value) + "' for " + option + " (" + choices + ")";
}

}  // namespace

// A repeated option overrides the earlier one: --newline=lf --newline=crlf leaves crlf.
ParsedArguments ParseArguments(int argc, char** argv) {
  ParsedArguments parsed;
  CliOptions& options = parsed.options;
  opterr = 0;  // messages are ours, one line each
  optind = 0;  // a fresh scan, also when called twice
  for (;;) {
    // Kept to find the argument at fault afterwards. In `-q --bad`, optind goes from 2 to 3 on the
    // second call, so argv[2], "--bad", is named.
    const int previous = optind;
    const int code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (code == -1) break;
    // The argument getopt_long was looking at: a long option's errors name it whole.
    const char* current = argv[optind > previous ? optind - 1 : previous];
    // Long options are named from argv because their code may be 256 or more, which does not fit
    // the single character a short option is shown as.
    const bool long_form = std::strncmp(current, "--", 2) == 0;
    switch (code) {
      case 'o':
        // Catches `--out-dir=` and `-o ''`, where a value is present but empty.
        if (*optarg == '\0') return UsageError("option '--out-dir' needs a directory");
        options.out_dir = optarg;
        break;
      case kNewline:
        if (auto newline = NewlineNamed(optarg)) {
          options.newline = *newline;
        } else {
          return UsageError(InvalidValue(optarg, "--newline", "auto, crlf or lf"));
        }
        break;
      case kWholeLines:
        options.rule = Rule::kWholeLine;
        break;
      case kPrint:
        if (auto print = PrintClassNamed(optarg)) {
          options.print = *print;
        } else {
          return UsageError(InvalidValue(optarg, "--print", "distinct, again or once"));
        }
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'h':
        parsed.action = ParsedArguments::Action::kHelp;
        return parsed;
      case kVersion:
        parsed.action = ParsedArguments::Action::kVersion;
        return parsed;
      case ':':
        return UsageError(
            "option '" +
            (long_form ? WrittenOption(current) : "-" + std::string(1, static_cast<char>(optopt))) +
            "' needs a value");
      default:  // '?'
        // optopt holds the option's code when a known long option was given an unwanted value, as
        // in --quiet=1, and 0 when the name is unknown.
        if (long_form && optopt != 0) {
          return UsageError("option '" + WrittenOption(current) + "' takes no value");
        }
        if (long_form) return UsageError("unknown option '" + WrittenOption(current) + "'");
        return UsageError("unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
    }
  }
  // getopt_long has moved the operands behind the options ("--" ends the options).
  if (optind >= argc) return UsageError("missing FILE (or '-' for standard input)");
  // The second operand is the one named: for `a b c` the message shows 'b'.
  if (argc - optind > 1) {
    return UsageError("only one FILE may be given, not also '" + std::string(argv[optind + 1]) +
                      "'");
  }
  options.file = argv[optind];
  if (options.file.empty()) return UsageError("FILE is an empty name");
  return parsed;
}

}  // namespace quillmere::cli
