/*
 * Carries one run from the imported text to the result files and turns what goes wrong on the way
 * into a RunOutcome. The steps go from cheap to costly: the result paths are checked, the lines
 * counted, the memory need compared with what is there, and only then is the text de-duplicated
 * and written. Failures inside the try block end up in the outcome's error, which also decides the
 * closing status caption.
 */
#include "core/run.h"

#include <exception>
#include <mutex>
#include <system_error>

#include "core/parallel.h"
#include "core/shared_state.h"
#include "core/trace.h"
#include "runtime/files.h"
#include "runtime/status_line.h"

namespace quillmere {
namespace {

// Held for a whole run, while directory_mutex covers only single reads and writes of
// result_directory, so setting the folder does not wait for a run.
std::mutex run_mutex;
std::mutex directory_mutex;
std::string result_directory;

void OutOfMemory(RunOutcome& outcome, const std::optional<MemoryShortfall>& shortfall) {
  outcome.out_of_memory = true;
  outcome.shortfall = shortfall;
  outcome.error_number = kNotEnoughMemory;
  outcome.error = DescribeZh(shortfall);
}

}  // namespace

RunOutcome RunDeduplicationInto(const std::string& directory, const EngineOptions& options) {
  // The text is taken when the run is asked for, so an import made while it waits for an
  // earlier run does not change what it works on.
  const auto [text, encoding] = ImportedTextWithEncoding();
  // Held until the return, so the closing caption is set before a waiting run puts up its own.
  std::lock_guard<std::mutex> serialized(run_mutex);
  SetStatusCaption(std::string(kStatusRunning));
  RunOutcome outcome;
  try {
    outcome.file_failures = CheckResultFiles(directory);
    if (outcome.file_failures.empty()) {
      Stopwatch watch;
      const LineParts counted = CountLinesFor(text->view(), options);
      Trace("run: lines counted in %.3f s\n", watch.Lap());
      const uint64_t need = RunMemoryNeed(text->size(), counted.lines());
      // Thrown rather than returned, so that a refusal takes the same path to the outcome and the
      // caption as a failed allocation.
      if (auto shortfall = CheckMemory(need, text->size(), text->size() + need)) {
        throw NotEnoughMemory(shortfall);
      }
      const DedupResult result = Deduplicate(text->view(), options, counted);
      Trace("run: de-duplicated in %.3f s\n", watch.Lap());
      // Replaced before the writing, so the list shows this run's lines even when a result file
      // then fails.
      ReplaceLineList(std::make_shared<const LineListData>(
          LineListData{text, std::string(result.separator), result.stats.lines}));
      outcome.stats = result.stats;
      if (options.progress) options.progress(Phase::kWriting, 0);
      outcome.file_failures =
          WriteResultFiles(directory, text->view(), result, encoding, &options.progress);
      Trace("run: result files written in %.3f s\n", watch.Lap());
    }
    // The folder is named too: a folder that cannot take the files fails every run there.
    if (!outcome.file_failures.empty()) {
      outcome.error = "结果文件夹 " + directory + "：" + DescribeFailures(outcome.file_failures);
    }
  } catch (const NotEnoughMemory& e) {
    OutOfMemory(outcome, e.shortfall());
  } catch (const std::bad_alloc&) {
    OutOfMemory(outcome, std::nullopt);
  } catch (const std::system_error& e) {
    // A thread that cannot be started is short of memory for its stack.
    if (e.code() == std::errc::resource_unavailable_try_again ||
        e.code() == std::errc::not_enough_memory) {
      OutOfMemory(outcome, std::nullopt);
    } else {
      outcome.error = e.what();
    }
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  SetStatusCaption(outcome.ok() ? std::string(kStatusDone)
                                : std::string(kStatusFailed) + outcome.error);
  return outcome;
}

void SetResultDirectory(std::string directory) {
  std::lock_guard<std::mutex> lock(directory_mutex);
  result_directory = std::move(directory);
}

std::string ResultDirectory() {
  std::lock_guard<std::mutex> lock(directory_mutex);
  return result_directory.empty() ? RunDirectory() : result_directory;
}

// The folder is read before the wait for an earlier run, so a later SetResultDirectory does not
// redirect this one. The outcome is dropped: the status caption carries the result.
void RunDeduplication() { RunDeduplicationInto(ResultDirectory()); }

void RunThreadEntry() { RunDeduplication(); }

}  // namespace quillmere
