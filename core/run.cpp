#include "core/run.h"

#include <exception>
#include <mutex>

#include "core/parallel.h"
#include "core/result_files.h"
#include "core/shared_state.h"
#include "runtime/files.h"
#include "runtime/status_line.h"

namespace quillmere {
namespace {

std::mutex run_mutex;
std::mutex directory_mutex;
std::string result_directory;

}  // namespace

RunOutcome RunDeduplicationInto(const std::string& directory, const EngineOptions& options) {
  // The text is taken when the run is asked for, so an import made while it waits for an
  // earlier run does not change what it works on.
  const TextSnapshot text = ImportedText();
  std::lock_guard<std::mutex> serialized(run_mutex);
  SetStatusCaption(std::string(kStatusRunning));
  RunOutcome outcome;
  try {
    const std::string_view separator = SeparatorFor(text->view(), options.newline);
    if (auto shortfall =
            CheckMemory(RunMemoryNeed(text->size(), CountLines(text->view(), separator)))) {
      throw NotEnoughMemory(shortfall);
    }
    const DedupResult result = Deduplicate(text->view(), options);
    ReplaceLineList(std::make_shared<const LineListData>(
        LineListData{text, std::string(result.separator), result.stats.lines}));
    outcome.stats = result.stats;
    if (options.progress) options.progress(Phase::kWriting, 0);
    outcome.error = WriteResultFiles(directory, text->view(), result);
  } catch (const NotEnoughMemory& e) {
    outcome.out_of_memory = true;
    outcome.shortfall = e.shortfall();
    outcome.error = DescribeZh(e.shortfall());
  } catch (const std::bad_alloc&) {
    outcome.out_of_memory = true;
    outcome.error = DescribeZh(std::nullopt);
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

void RunDeduplication() { RunDeduplicationInto(ResultDirectory()); }

void RunThreadEntry() { RunDeduplication(); }

}  // namespace quillmere
