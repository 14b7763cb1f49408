// literal_cli: the literal reference run as a program, the benchmark's slow baseline. Writes the
// same three files as quillmere-cli, with plain stdio, so that it shares no output code with it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "tests/literal_run.h"

namespace {

// Adds to what `bytes` already holds, so the caller passes an empty string. On failure it may hold
// the part that was read.
bool ReadFile(const std::string& path, std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, and has
  // to be asked while the stream is still open.
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

// Append mode creates a missing file and otherwise keeps its content, so a second run adds its
// records after those of the first.
bool AppendFile(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing flushes the buffer, so a full disk may show up only here; it is done first so that it
  // happens after a short write too.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::string out_dir = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // As the last argument --out-dir has no value; it then fails both tests and ends in the usage
    // message.
    if (arg == "--out-dir" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (file.empty() && !arg.starts_with("-")) {
      file = arg;
    } else {
      std::fputs("usage: literal_cli FILE [--out-dir DIR]\n", stderr);
      return 2;
    }
  }
  if (file.empty()) {
    std::fputs("usage: literal_cli FILE [--out-dir DIR]\n", stderr);
    return 2;
  }
  std::string text;
  if (!ReadFile(file, text)) {
    std::fprintf(stderr, "literal_cli: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  const quillmere::testing::ResultTexts result = quillmere::testing::LiteralRun(text);
  // The table points into `result`, which has to stay alive through the loop below.
  const std::pair<const char*, const std::string*> outputs[] = {{"过滤重复.txt", &result.distinct},
                                                                {"出现过重复.txt", &result.again},
                                                                {"未出现过重复.txt", &result.once}};
  for (const auto& [name, content] : outputs) {
    if (content->empty()) continue;  // a file is created by its first record
    const std::string path = out_dir + "/" + name;
    if (!AppendFile(path, *content)) {
      std::fprintf(stderr, "literal_cli: cannot write %s: %s\n", path.c_str(),
                   std::strerror(errno));
      // Stops at the first failure; results already appended to earlier files stay there.
      return 1;
    }
  }
  return 0;
}
