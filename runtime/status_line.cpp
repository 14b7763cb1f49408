/*
 * Keeps one process-wide sink behind a mutex; a caption goes to whichever sink is installed when
 * it is set.
 */
#include "runtime/status_line.h"

#include <memory>
#include <mutex>

namespace quillmere {
namespace {
std::mutex sink_mutex;
std::shared_ptr<const StatusSink> installed_sink;
}  // namespace

void InstallStatusSink(StatusSink sink) {
  auto shared = sink ? std::make_shared<const StatusSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(sink_mutex);
  installed_sink = std::move(shared);
}

void SetStatusCaption(const std::string& caption) {
  std::shared_ptr<const StatusSink> sink;
  {
    std::lock_guard<std::mutex> lock(sink_mutex);
    sink = installed_sink;
  }
  // Called with the lock released, so that the sink may itself use these functions; the shared
  // copy keeps it alive if another thread replaces it meanwhile.
  if (sink) (*sink)(caption);
}

}  // namespace quillmere
