#include "tests/test_support.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/result_files.h"

namespace quillmere::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ResultTexts ReadResults(const std::string& directory) {
  const std::filesystem::path dir(directory);
  return {ReadFile((dir / kDistinctFileName).string()), ReadFile((dir / kAgainFileName).string()),
          ReadFile((dir / kOnceFileName).string())};
}

ResultTexts RecordsOf(std::string_view text, const DedupResult& result) {
  ResultTexts out;
  for (const AcceptedLine& line : result.accepted) {
    const std::string_view bytes = text.substr(line.offset, line.length);
    (line.occurs_again ? out.again : out.once).append(bytes).append(result.separator);
    out.distinct.append(bytes).append(result.separator);
  }
  return out;
}

std::string Visible(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    switch (c) {
      case '\r':
        out += "<CR>";
        break;
      case '\n':
        out += "<LF>";
        break;
      case '\0':
        out += "<NUL>";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quillmere::testing
