// quillmere-cli as scripts use it: real files, real exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/result_files.h"
#include "tests/test_support.h"

namespace quillmere::testing {
namespace {

using namespace std::string_literals;

struct CliResult {
  int exit_code;
  std::string out, err;
};

CliResult RunCli(const std::vector<std::string>& args, const TempDir& scratch) {
  const std::string out_path = scratch / "stdout", err_path = scratch / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(scratch.path().c_str()) != 0) _exit(99);
    std::vector<char*> argv{const_cast<char*>(QUILLMERE_CLI_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(98);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out_path), ReadFile(err_path)};
}

bool NoResultFiles(const std::string& dir) {
  for (std::string_view name : {kDistinctFileName, kAgainFileName, kOnceFileName}) {
    if (std::filesystem::exists(std::filesystem::path(dir) / name)) return false;
  }
  return true;
}

class CliTest : public ::testing::Test {
 protected:
  TempDir scratch_, out_;
};

TEST_F(CliTest, WritesTheThreeFilesAndAppendsOnTheNextRun) {
  const std::string text = "b\r\na\r\nb\r\n\xe4\xb8\xad\r\nab\0c\r\n"s;
  WriteFile(scratch_ / "in.txt", text);
  const std::vector<std::string> args = {scratch_ / "in.txt", "--out-dir", out_.path().string()};
  EXPECT_EQ(RunCli(args, scratch_).exit_code, 0);
  EXPECT_EQ(ReadResults(out_.path().string()), LiteralRun(text));
  EXPECT_EQ(RunCli({scratch_ / "in.txt", "--out-dir=" + out_.path().string()}, scratch_).exit_code,
            0);
  const ResultTexts once = LiteralRun(text);
  EXPECT_EQ(
      ReadResults(out_.path().string()),
      (ResultTexts{once.distinct + once.distinct, once.again + once.again, once.once + once.once}));
}

// Real-looking texts in the encodings people have: nothing is transcoded or normalised.
TEST_F(CliTest, TextsInAnyEncodingComeOutByteForByte) {
  const std::string utf8 =
      "\xe6\x98\xa5\xe7\x9c\xa0\xe4\xb8\x8d\xe8\xa7\x89\xe6\x99\x93\r\n"  // 春眠不觉晓
      "\xe5\xa4\x84\xe5\xa4\x84\xe9\x97\xbb\xe5\x95\xbc\xe9\xb8\x9f\r\n"  // 处处闻啼鸟
      "\xe6\x98\xa5\xe7\x9c\xa0\r\n"                                      // 春眠
      "\xe6\x98\xa5\xe7\x9c\xa0\xe4\xb8\x8d\xe8\xa7\x89\xe6\x99\x93\r\n";
  const std::string gbk =
      "\xb4\xba\xc3\xdf\xb2\xbb\xbe\xf5\xcf\xfe\r\n"  // 春眠不觉晓
      "\xb4\xa6\xb4\xa6\xce\xc5\xcc\xe4\xc4\xf1\r\n"  // 处处闻啼鸟
      "\xc3\xdf\xb2\xbb\r\n\xb4\xba\xc3\xdf\xb2\xbb\xbe\xf5\xcf\xfe";
  const std::string texts[] = {utf8,
                               gbk,
                               "one\ntwo\none\n",
                               "a\rb\r\na\r\nb\r",
                               "x\0y\r\nx\r\n\0\r\nx\0y"s,
                               "  a\r\na\r\na  \r\n\r\n"};
  for (const std::string& text : texts) {
    TempDir out;
    WriteFile(scratch_ / "in.txt", text);
    const std::vector<std::string> args = {scratch_ / "in.txt", "--out-dir", out.path().string()};
    ASSERT_EQ(RunCli(args, scratch_).exit_code, 0);
    const ResultTexts once = LiteralRun(text, SeparatorFor(text, Newline::kAuto));
    EXPECT_EQ(ReadResults(out.path().string()), once) << Visible(text);
    ASSERT_EQ(RunCli(args, scratch_).exit_code, 0);
    EXPECT_EQ(ReadResults(out.path().string()),
              (ResultTexts{once.distinct + once.distinct, once.again + once.again,
                           once.once + once.once}))
        << Visible(text);
  }
}

TEST_F(CliTest, DefaultsToTheCurrentDirectory) {
  WriteFile(scratch_ / "in.txt", "x\r\ny\r\nx");
  EXPECT_EQ(RunCli({"in.txt"}, scratch_).exit_code, 0);
  EXPECT_EQ(ReadResults(scratch_.path().string()), LiteralRun("x\r\ny\r\nx"));
}

TEST_F(CliTest, UnreadableFileTouchesNoResultFile) {
  for (const std::string& input : {scratch_ / "missing.txt", scratch_.path().string()}) {
    const CliResult r = RunCli({input, "--out-dir", out_.path().string()}, scratch_);
    EXPECT_EQ(r.exit_code, 1) << input;
    EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(NoResultFiles(out_.path().string()));
  }
}

TEST_F(CliTest, UnwritableResultFileFails) {
  WriteFile(scratch_ / "in.txt", "a\r\nb");
  std::filesystem::create_directory(out_.path() / kOnceFileName);
  CliResult r = RunCli({scratch_ / "in.txt", "--out-dir", out_.path().string()}, scratch_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(std::string(kOnceFileName)), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(out_.path() / kDistinctFileName));

  r = RunCli({scratch_ / "in.txt", "--out-dir", scratch_ / "in.txt"}, scratch_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(scratch_ / "in.txt"), "a\r\nb");
}

TEST_F(CliTest, UsageErrorsExitTwo) {
  WriteFile(scratch_ / "in.txt", "a");
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"--out-dir"},
                                                       {"in.txt", "--out-dir"},
                                                       {"in.txt", "in.txt"},
                                                       {"--bogus", "in.txt"},
                                                       {"in.txt", "--out-dir="}};
  for (const auto& args : cases) {
    const CliResult r = RunCli(args, scratch_);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_TRUE(NoResultFiles(scratch_.path().string()));
  const CliResult help = RunCli({"--help"}, scratch_);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: quillmere-cli FILE [--out-dir DIR]"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::testing
