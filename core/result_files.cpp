#include "core/result_files.h"

#include "core/parallel.h"
#include "runtime/files.h"

namespace quillmere {
namespace {

constexpr std::string_view kNames[] = {kAgainFileName, kOnceFileName, kDistinctFileName};

FileFailure FailureOf(std::string_view name, int error_number) {
  return {std::string(name), error_number, SystemReason(error_number)};
}

std::string Described(const std::vector<FileFailure>& failures, std::string_view between,
                      std::string_view after_name) {
  std::string text;
  for (const FileFailure& failure : failures) {
    if (!text.empty()) text += between;
    text += failure.name;
    text += after_name;
    text += failure.reason;
  }
  return text;
}

// Lines bound for one file, gathered while they stand side by side in the text: a run of them
// with their separators is the very records the file takes, and goes in with one copy instead
// of two for each line (1M random lines: the writing took 41 ms of processor time, now 29).
class RecordRun {
 public:
  RecordRun(RecordFile& file, std::string_view text, std::string_view end)
      : file_(file), text_(text), end_(end) {}
  ~RecordRun() { Close(); }

  void Add(std::string_view line) {
    const auto offset = static_cast<size_t>(line.data() - text_.data());
    if (offset != next_ || last_ == kNone) {
      Close();
      first_ = offset;
    }
    last_ = offset;
    next_ = offset + line.size() + end_.size();
  }
  // The lines gathered go in.
  void Close() {
    if (last_ == kNone) return;
    // The last line's own end, unless the text ends without one.
    const size_t last_end = next_ - end_.size();
    if (next_ <= text_.size() && text_.substr(last_end, end_.size()) == end_) {
      file_.AppendRecords(text_.substr(first_, next_ - first_));
    } else {
      if (last_ > first_) file_.AppendRecords(text_.substr(first_, last_ - first_));
      file_.AppendRecord(text_.substr(last_, last_end - last_));
    }
    last_ = kNone;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  RecordFile& file_;
  std::string_view text_;
  std::string_view end_;
  size_t first_ = 0, last_ = kNone, next_ = kNone;
};

}  // namespace

std::string DescribeFailures(const std::vector<FileFailure>& failures) {
  return Described(failures, "；", "：");
}

std::string DescribeFailuresEn(const std::vector<FileFailure>& failures) {
  return Described(failures, "; ", ": ");
}

bool AppendLine(std::string_view name, std::string_view line) {
  return AppendRecordToFile(JoinPath(RunDirectory(), name), line, nullptr);
}

std::vector<FileFailure> CheckResultFiles(const std::string& directory) {
  std::vector<FileFailure> failures;
  for (std::string_view name : kNames) {
    if (const int why = CheckRecordPath(JoinPath(directory, name))) {
      failures.push_back(FailureOf(name, why));
    }
  }
  return failures;
}

std::vector<FileFailure> WriteResultFiles(const std::string& directory, std::string_view text,
                                          const DedupResult& result, TextEncoding encoding,
                                          const ProgressCallback* progress) {
  const std::vector<AcceptedLine>& accepted = result.accepted;
  // A file is created by its first record: one that gets none is not opened at all. Those that
  // get some are all opened before anything is written.
  bool gets_records[3] = {false, false, !accepted.empty()};
  for (const AcceptedLine& line : accepted) {
    gets_records[line.occurs_again ? 0 : 1] = true;
    if (gets_records[0] && gets_records[1]) break;
  }
  std::string separator;
  EncodeText(result.separator, encoding, &separator);
  const RecordFormat format{
      .end = separator, .unit = CodeUnit(encoding), .start = ByteOrderMark(encoding)};
  std::vector<FileFailure> failures;
  RecordFile files[3];
  for (int i = 0; i < 3; ++i) {
    if (gets_records[i] && !files[i].Open(JoinPath(directory, kNames[i]), format)) {
      failures.push_back(FailureOf(kNames[i], files[i].error_number()));
    }
  }
  // The files opened are closed unwritten, and those just created removed again.
  if (!failures.empty()) return failures;

  RecordFile& again = files[0];
  RecordFile& once = files[1];
  RecordFile& distinct = files[2];
  // The files are independent: one thread writes the classified pair, another the rest.
  const unsigned threads = accepted.size() > (1u << 16) ? 2 : 1;
  const bool transcode = encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be;
  PhaseProgress writing(progress, Phase::kWriting);
  RunParallel(threads, [&](unsigned t) {
    if (!transcode && separator == result.separator) {
      // The records are the text's own lines and separators.
      RecordRun again_run(again, text, separator), once_run(once, text, separator);
      RecordRun distinct_run(distinct, text, separator);
      for (size_t i = 0; i < accepted.size(); ++i) {
        const AcceptedLine& line = accepted[i];
        if (t == 0) writing.Reach(i, accepted.size());
        const std::string_view bytes = text.substr(line.offset, line.length);
        if (t == 0) (line.occurs_again ? again_run : once_run).Add(bytes);
        if (t == 1 || threads == 1) distinct_run.Add(bytes);
      }
      return;
    }
    std::string encoded;
    for (size_t i = 0; i < accepted.size(); ++i) {
      const AcceptedLine& line = accepted[i];
      if (t == 0) writing.Reach(i, accepted.size());
      std::string_view bytes = text.substr(line.offset, line.length);
      if (transcode) {
        encoded.clear();
        EncodeText(bytes, encoding, &encoded);
        bytes = encoded;
      }
      if (t == 0) (line.occurs_again ? again : once).AppendRecord(bytes);
      if (t == 1 || threads == 1) distinct.AppendRecord(bytes);
    }
  });
  for (int i = 0; i < 3; ++i) {
    if (gets_records[i] && !files[i].Close()) {
      failures.push_back(FailureOf(kNames[i], files[i].error_number()));
    }
  }
  return failures;
}

}  // namespace quillmere
