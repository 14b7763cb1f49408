#include "core/result_files.h"

#include "core/parallel.h"
#include "runtime/files.h"

namespace quillmere {
namespace {

std::string Failure(std::string_view name, const std::string& reason) {
  return std::string(name) + "：" + reason;
}

}  // namespace

bool AppendLine(std::string_view name, std::string_view line) {
  return AppendRecordToFile(JoinPath(RunDirectory(), name), line, nullptr);
}

std::string WriteResultFiles(const std::string& directory, std::string_view text,
                             const DedupResult& result) {
  const std::vector<AcceptedLine>& accepted = result.accepted;
  const std::string_view names[] = {kAgainFileName, kOnceFileName, kDistinctFileName};
  // A file is created by its first record: one that gets none is not opened at all. Those that
  // get some are all opened before anything is written.
  bool gets_records[3] = {false, false, !accepted.empty()};
  for (const AcceptedLine& line : accepted) {
    gets_records[line.occurs_again ? 0 : 1] = true;
    if (gets_records[0] && gets_records[1]) break;
  }
  RecordFile files[3];
  for (int i = 0; i < 3; ++i) {
    if (gets_records[i] && !files[i].Open(JoinPath(directory, names[i]), result.separator)) {
      return Failure(names[i], files[i].error());
    }
  }
  RecordFile& again = files[0];
  RecordFile& once = files[1];
  RecordFile& distinct = files[2];
  // The files are independent: one thread writes the classified pair, another the rest.
  const unsigned threads = accepted.size() > (1u << 16) ? 2 : 1;
  RunParallel(threads, [&](unsigned t) {
    for (const AcceptedLine& line : accepted) {
      const std::string_view bytes = text.substr(line.offset, line.length);
      if (t == 0) (line.occurs_again ? again : once).AppendRecord(bytes);
      if (t == 1 || threads == 1) distinct.AppendRecord(bytes);
    }
  });
  std::string error;
  for (int i = 0; i < 3; ++i) {
    if (!files[i].Close() && error.empty()) error = Failure(names[i], files[i].error());
  }
  return error;
}

}  // namespace quillmere
