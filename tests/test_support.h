// Helpers shared by the tests: temporary directories and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/dedup_engine.h"
#include "tests/literal_run.h"

namespace quillmere::testing {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);
void AppendToFile(const std::string& path, std::string_view bytes);

// The three result files in `directory`, missing files read as empty.
ResultTexts ReadResults(const std::string& directory);

// The records the engine's answer stands for, in the form the result files would hold them.
ResultTexts RecordsOf(std::string_view text, const DedupResult& result);

// A readable rendering of bytes for failure messages (CR, LF and NUL made visible).
std::string Visible(std::string_view bytes);

}  // namespace quillmere::testing
