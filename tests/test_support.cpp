/*
 * Gives tests scratch directories, binary-exact file access and two ways to get comparable result
 * texts: read back from the result files, or rebuilt from the engine's answer. Both yield a
 * ResultTexts, so a test can compare them byte for byte. No state is shared between calls.
 */
#include "tests/test_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/result_files.h"

namespace quillmere::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer itself, so the pattern is the real path only after
  // this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  // Read to the end, however large the file says it is (files on /proc say 0).
  std::string bytes;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  struct stat info {};
  const size_t said = fstat(fileno(in), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  size_t filled = 0;
  for (;;) {
    // The spare byte lets a correctly reported size finish in one pass: 100000 bytes get a
    // 100001-byte buffer, and the short read ends the loop. A full buffer means there may be more,
    // so it doubles, 65536 to 131072.
    bytes.resize(std::max({filled * 2, said + 1, size_t{1} << 16}));
    filled += std::fread(bytes.data() + filled, 1, bytes.size() - filled, in);
    if (filled < bytes.size()) break;
  }
  std::fclose(in);
  bytes.resize(filled);
  return bytes;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void AppendToFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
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
    // Every accepted line lands here and in exactly one of the other two, each time with a
    // trailing separator.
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
