// quillmere-cli: the de-duplication run without a window, as a line tool for scripts and
// pipelines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cli/messages.h"
#include "cli/options.h"
#include "cli/print_run.h"
#include "cli/progress_bar.h"
#include "cli/standard_input.h"
#include "cli/stop_signals.h"
#include "core/run.h"
#include "core/shared_state.h"
#include "core/trace.h"
#include "runtime/files.h"
#include "runtime/heap_tuning.h"

namespace quillmere::cli {
namespace {

// Where the summary says the results went: the folder as a full path.
std::string ResultFolder(const std::string& out_dir) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(out_dir, error);
  if (error) return out_dir;
  std::string shown = full.lexically_normal().string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();  // "/a/b/." is "/a/b/"
  return shown;
}

int Run(const CliOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  ProgressBar progress(!options.quiet && isatty(STDERR_FILENO));
  BeforeStopMessage([&progress] { progress.Abandon(); });
  struct Unhook {
    ~Unhook() { BeforeStopMessage({}); }
  } unhook;

  // A folder or a result path that cannot take records would only show once the input is
  // read, which may take long.
  if (!options.print) {
    struct stat folder {};
    const int error = stat(options.out_dir.c_str(), &folder) != 0 ? errno
                      : S_ISDIR(folder.st_mode)                   ? 0
                                                                  : ENOTDIR;
    const std::vector<FileFailure> failures =
        error == 0 ? CheckResultFiles(options.out_dir) : std::vector<FileFailure>();
    if (error != 0 || !failures.empty()) {
      progress.Finish();
      PrintCannotWriteResults(options.out_dir,
                              error != 0 ? SystemReason(error) : DescribeFailuresEn(failures));
      return 1;
    }
  }

  InitSharedState();
  Stopwatch read_watch;
  const std::string read_error =
      options.file == "-"
          ? LoadStandardInput([&](uint64_t read, uint64_t total) { progress.Reading(read, total); })
          : ImportFromFile(options.file).error;
  if (!read_error.empty()) {
    progress.Finish();
    PrintCannotRead(options.file, read_error);
    return 1;
  }

  Trace("cli: read in %.3f s\n", read_watch.Lap());

  EngineOptions engine;
  engine.newline = options.newline;
  engine.rule = options.rule;
  engine.progress = progress.EngineCallback();
  DedupStats stats;
  std::string folder;  // empty: standard output
  if (options.print) {
    const auto [text, encoding] = ImportedTextWithEncoding();
    // Records printed to the terminal the bar is on would land in the middle of it.
    const auto before_output = [&] {
      if (isatty(STDOUT_FILENO)) progress.Finish();
    };
    const PrintOutcome outcome =
        PrintRun(text->view(), engine, *options.print, STDOUT_FILENO, before_output, encoding);
    progress.Finish();
    if (outcome.out_of_memory) {
      PrintNotEnoughMemory(outcome.shortfall);
      return 1;
    }
    if (outcome.reader_gone) return 0;
    if (!outcome.write_error.empty()) {
      PrintCannotWriteOutput(outcome.write_error);
      return 1;
    }
    stats = outcome.stats;
  } else {
    const RunOutcome outcome = RunDeduplicationInto(options.out_dir, engine);
    progress.Finish();
    if (outcome.out_of_memory) {
      PrintNotEnoughMemory(outcome.shortfall);
      return 1;
    }
    if (!outcome.ok()) {
      PrintCannotWriteResults(options.out_dir, outcome.file_failures.empty()
                                                   ? outcome.error
                                                   : DescribeFailuresEn(outcome.file_failures));
      return 1;
    }
    stats = outcome.stats;
    folder = ResultFolder(options.out_dir);
  }
  if (!options.quiet) {
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    PrintSummary(stats, seconds.count(), folder);
  }
  return 0;
}

}  // namespace
}  // namespace quillmere::cli

int main(int argc, char** argv) {
  using quillmere::cli::ParsedArguments;
  // A reader that goes away (`| head`) shows up as EPIPE on a write, which ends the run quietly.
  signal(SIGPIPE, SIG_IGN);
  // The parser reorders argv; a restart gets the arguments as they came.
  std::vector<char*> arguments(argv, argv + argc + 1);
  const ParsedArguments parsed = quillmere::cli::ParseArguments(argc, argv);
  switch (parsed.action) {
    case ParsedArguments::Action::kHelp:
      std::fputs(quillmere::cli::kHelpText, stdout);
      return 0;
    case ParsedArguments::Action::kVersion:
      std::fputs(quillmere::cli::VersionText().c_str(), stdout);
      return 0;
    case ParsedArguments::Action::kUsageError:
      quillmere::cli::PrintUsageError(parsed.error);
      return 2;
    case ParsedArguments::Action::kRun:
      break;
  }
  quillmere::RestartWithTunedHeap(arguments.data());
  quillmere::cli::EndOnStopSignals();
  return quillmere::cli::Run(parsed.options);
}
