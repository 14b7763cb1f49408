// Run-time services on real files in temporary directories.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/byte_buffer.h"
#include "runtime/files.h"
#include "runtime/heap_tuning.h"
#include "runtime/memory.h"
#include "runtime/quoting.h"
#include "runtime/text.h"
#include "runtime/text_keyed_container.h"
#include "runtime/threads.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace quillmere::testing {
namespace {

using namespace std::string_literals;

// Checks the services below the de-duplication one by one, largely with tables of inputs and the
// results wanted: splitting and searching text, byte keys, whole-file reads, appended records,
// quoted names, heap and memory limits. Tests that use files make them in a temporary directory of
// their own. Those that lower a process limit, join a memory cgroup or tune the allocator do it
// inside RunInChild, where 0 means success, so that the tests after them keep the normal settings.
// Small helpers read the process's own memory figures from /proc.
TEST(SplitText, PiecesBetweenSeparators) {
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"\r\n", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\r\n\r\nb", {"", "", "b"}},
      {"\r\r\n\n", {"\r", "\n"}},
      {"a\nb\rc", {"a\nb\rc"}},
      {"\0\r\n\0"s, {"\0"s, "\0"s}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (std::string_view piece : SplitText(c.text)) got.emplace_back(piece);
    EXPECT_EQ(got, c.pieces) << Visible(c.text);
  }
}

// The result counts from 1, so 0 is free to mean not found. The search begins at start itself:
// "abc" in "abcabc" is found at 1 from 1, at 4 from 2 and not at all from 5. A start of 0 searches
// from the beginning, and an empty needle is never found.
TEST(FindText, PositionsAreOneBasedAndExact) {
  const struct {
    std::string haystack, needle;
    int64_t start, expected;
  } cases[] = {
      {"abcabc", "abc", 1, 1}, {"abcabc", "abc", 2, 4}, {"abcabc", "abc", 5, 0},
      {"abc", "c", 3, 3},      {"abc", "c", 4, 0},      {"abc", "", 1, 0},
      {"", "a", 1, 0},         {"aBc", "bc", 1, 0},     {"a\0b"s, "\0b"s, 1, 2},
      {"x\r\ny", "\ny", 1, 3}, {"abc", "abc", 0, 1},    {"ab", "abc", 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindText(c.haystack, c.needle, c.start), c.expected)
        << Visible(c.haystack) << " / " << Visible(c.needle) << " from " << c.start;
  }
}

TEST(TextKeyedContainer, KeysEqualByBytes) {
  TextKeyedContainer set;
  // Two separate strings with the same bytes, so the second insert fails only if contents are
  // compared. "a" still goes in afterwards, which shows that a zero byte does not end a key, and
  // the empty string is a key like others.
  const std::string a = "a\0b"s, same = "a\0b"s;
  EXPECT_TRUE(set.Insert(a));
  EXPECT_FALSE(set.Insert(same));
  EXPECT_TRUE(set.Insert("a"));
  EXPECT_TRUE(set.Insert(""));
  EXPECT_FALSE(set.Insert(""));
}

TEST(RunDirectory, IsTheExecutablesFolder) {
  // /proc/self/exe links to the running program, so the expected folder does not depend on the
  // working directory.
  EXPECT_EQ(RunDirectory(), std::filesystem::canonical("/proc/self/exe").parent_path().string());
}

// Makes an empty file and hands its path on, for resize_file, which needs the file to exist.
std::string WriteFileAndPath(const std::string& path) {
  WriteFile(path, "");
  return path;
}

TEST(ReadWholeFile, ReadsEveryByteOrSaysWhy) {
  TempDir dir;
  std::string bytes = "a\0b\r\n\xff\xfe\r"s;
  // 7 is odd, so the low byte of i * 7 goes through all 256 values before it repeats.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7);
  WriteFile(dir / "x.txt", bytes);
  WriteFile(dir / "empty.txt", "");

  uint64_t asked = 0;
  // The callback is given the file's size and decides whether the read goes ahead.
  ReadResult read = ReadWholeFile(dir / "x.txt", [&](uint64_t size) {
    asked = size;
    return true;
  });
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_TRUE(read.bytes.view() == bytes);
  EXPECT_EQ(asked, bytes.size());

  read = ReadWholeFile(dir / "empty.txt");
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(read.bytes.size(), 0u);

  // The kind of file has to be settled before reading: /dev/zero would never come to an end, and
  // /dev/null would pass for an empty file.
  const struct {
    std::string path;
    int error_number;
  } refusals[] = {{dir / "missing.txt", ENOENT},
                  {dir.path().string(), EISDIR},
                  {"/dev/null", kNotRegularFile},
                  {"/dev/zero", kNotRegularFile}};
  for (const auto& refusal : refusals) {
    read = ReadWholeFile(refusal.path);
    EXPECT_EQ(read.error_number, refusal.error_number) << refusal.path;
    // kNotRegularFile and kNotEnoughMemory share the error number with the errno values, and
    // SystemReason puts either sort into words.
    EXPECT_EQ(read.error, SystemReason(refusal.error_number)) << refusal.path;
  }
  EXPECT_EQ(SystemReason(kNotRegularFile), "not a regular file");

  // Refused before reading when the memory is not there.
  read = ReadWholeFile(dir / "x.txt", [](uint64_t) { return false; });
  EXPECT_EQ(read.error_number, kNotEnoughMemory);
  EXPECT_EQ(read.error, "not enough memory");

  // Far larger than memory (a sparse file): refused, not a crash. Where the kernel grants any
  // allocation, the read would go on through a terabyte of zeros, so the case is skipped.
  if (ReadFile("/proc/sys/vm/overcommit_memory").rfind('1', 0) == 0) {
    GTEST_SKIP() << "the kernel overcommits without limit here";
  }
  // One terabyte in length with next to nothing on disk. No callback is given here, so the refusal
  // has to come from ReadWholeFile itself.
  std::filesystem::resize_file(WriteFileAndPath(dir / "huge.txt"), uintmax_t{1} << 40);
  read = ReadWholeFile(dir / "huge.txt");
  EXPECT_EQ(read.error_number, kNotEnoughMemory);
}

// Files from 64 MB on are read in parts, side by side; a size that no part boundary divides
// shows a part misplaced or cut short.
TEST(ReadWholeFile, ReadsALargeFileInPartsInOrder) {
  TempDir dir;
  // 67 MB and 7 bytes: above the size from which parts are used, and odd.
  std::string bytes((size_t{67} << 20) + 7, '\0');
  uint64_t x = 1;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    // A linear congruential sequence, wrapping at 64 bits. With a short repeating pattern, two
    // parts in each other's place could go unnoticed.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The last step has only 7 bytes left, and the minimum keeps the copy inside the string.
    std::memcpy(&bytes[i], &x, std::min<size_t>(8, bytes.size() - i));
  }
  WriteFile(dir / "large.txt", bytes);
  const ReadResult read = ReadWholeFile(dir / "large.txt");
  ASSERT_TRUE(read.ok()) << read.error;
  // Compared inside EXPECT_TRUE, so a mismatch does not print both 67 MB texts.
  EXPECT_TRUE(read.bytes.view() == bytes);
}

TEST(RecordFile, AppendsWholeRecordsAfterExistingBytes) {
  TempDir dir;
  const std::string path = dir / "out.txt";
  WriteFile(path, "old\r\n");
  const std::string long_line(3 << 20, 'x');  // longer than one write block
  {
    RecordFile file;
    ASSERT_TRUE(file.Open(path));
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(file.AppendRecord("line"));
    ASSERT_TRUE(file.AppendRecord(long_line));
    // An empty record is still a record and appears as a bare line end, the second of the two that
    // close the expected text.
    ASSERT_TRUE(file.AppendRecord(""));
    ASSERT_TRUE(file.Close());
  }
  std::string expected = "old\r\n";
  for (int i = 0; i < 100000; ++i) expected += "line\r\n";
  expected += long_line + "\r\n\r\n";
  EXPECT_TRUE(ReadFile(path) == expected);

  std::string error;
  // The one-call form creates the file when it is missing, and the zero byte inside the record is
  // kept.
  ASSERT_TRUE(AppendRecordToFile(dir / "new.txt", "a\0b"s, &error)) << error;
  EXPECT_EQ(ReadFile(dir / "new.txt"), "a\0b\r\n"s);
}

TEST(RecordFile, ReportsWhyItCannotOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "taken.txt");
  RecordFile file;
  EXPECT_FALSE(file.Open(dir / "taken.txt"));
  EXPECT_EQ(file.error(), SystemReason(EISDIR));
  // After a failed Open the object takes no records, so a caller that overlooked the failure
  // learns of it here.
  EXPECT_FALSE(file.AppendRecord("x"));

  WriteFile(dir / "plain", "");
  RecordFile under_file;
  // "plain" is a file but stands in the path as a folder, hence ENOTDIR and not ENOENT.
  EXPECT_FALSE(under_file.Open(dir / "plain/x.txt"));
  EXPECT_EQ(under_file.error(), SystemReason(ENOTDIR));
}

TEST(QuotedName, ControlCharactersAreQuotedAsTheShellWouldRead) {
  // A name without control characters comes back unchanged, even with a space in it. A single
  // control character puts the whole name into $'...', and then quotes and backslashes are escaped
  // too. Codes without a short form get three octal digits, so 1B becomes \033 and a digit after
  // it could not be read as part of the code.
  const struct {
    std::string name, shown;
  } cases[] = {
      {"/tmp/a b/文本.txt", "/tmp/a b/文本.txt"},
      {"\xb4\xba.txt", "\xb4\xba.txt"},  // GBK bytes stay as they are
      {"a\nb", "$'a\\nb'"},
      {"tab\there\r", "$'tab\\there\\r'"},
      {"it's\x01\x7f\x1b", "$'it\\'s\\001\\177\\033'"},
      {"back\\slash\n", "$'back\\\\slash\\n'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotedName(c.name), c.shown) << Visible(c.name);
    // A quoted name stays on one line of a message, whatever the file is called.
    EXPECT_EQ(QuotedName(c.name).find('\n'), std::string::npos);
  }
}

uint64_t VmSizeBytes() {
  const std::string status = ReadFile("/proc/self/status");
  const size_t at = status.find("VmSize:");
  // Skips the 7 characters of the label. stoull passes over the blanks before the number and stops
  // at the unit, which is kB, hence the factor 1024. Without the line the result is 0.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7)) * 1024;
}

// For a child process: 0 when the room is set by `limit` and lies in (low, high].
int RoomIs(MemoryLimit limit, uint64_t low, uint64_t high) {
  const MemoryRoom room = MemoryRoomNow();
  if (room.limited_by == limit && room.bytes > low && room.bytes <= high) return 0;
  std::fprintf(stderr, "room %llu bytes, limited by %s\n",
               static_cast<unsigned long long>(room.bytes), MemoryLimitName(room.limited_by));
  return 1;
}

// taskset and a container's cpuset narrow the processors a program may use; the engine starts
// one thread for each of those, not for every processor of the machine.
TEST(UsableCores, CountsTheProcessorsThisThreadMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Mapping a large array's pages ahead keeps what the part already written holds, also in the
// pages the range only partly covers.
TEST(PrefaultPages, KeepsWhatThePagesHold) {
  constexpr size_t kBytes = size_t{3} << 20;
  bool mapped = false;
  auto* bytes = static_cast<unsigned char*>(AllocateLarge(kBytes, &mapped));
  for (size_t i = 0; i < kBytes / 2; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  PrefaultPages(bytes + 100, kBytes - 200);
  for (size_t i = 0; i < kBytes / 2; ++i) {
    ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  }
  FreeLarge(bytes, kBytes, mapped);
}

// The short keys' classes are sized from the largest cache: its size in bytes ("32768K" in
// sysfs: 32768 read as bytes would be smaller than any such cache), and 0 only where the kernel
// lists none.
TEST(LastLevelCacheBytes, IsTheLargestCacheInBytes) {
  const uint64_t bytes = LastLevelCacheBytes();
  if (!std::filesystem::exists("/sys/devices/system/cpu/cpu0/cache/index0/size")) {
    EXPECT_EQ(bytes, 0u);
    return;
  }
  EXPECT_GE(bytes, uint64_t{256} << 10);
}

// With GLIBC_TUNABLES set nothing is restarted: the restart's own value (the program started
// again) goes from the environment, so that programs it starts do not inherit it; a user's
// stays.
TEST(RestartWithTunedHeap, LeavesTheEnvironmentAsItCame) {
  char name[] = "runtime_test";
  char* argv[] = {name, nullptr};
  ASSERT_EQ(setenv("GLIBC_TUNABLES", TunedHeapTunables(), 1), 0);
  RestartWithTunedHeap(argv);
  EXPECT_EQ(std::getenv("GLIBC_TUNABLES"), nullptr);
  // The first call took the variable away, so it is set anew; without it the next call could start
  // the test program again.
  ASSERT_EQ(setenv("GLIBC_TUNABLES", "glibc.malloc.check=0", 1), 0);
  RestartWithTunedHeap(argv);
  ASSERT_NE(std::getenv("GLIBC_TUNABLES"), nullptr);
  EXPECT_STREQ(std::getenv("GLIBC_TUNABLES"), "glibc.malloc.check=0");
  unsetenv("GLIBC_TUNABLES");
}

// Resident bytes of this process.
uint64_t ResidentBytes() {
  unsigned long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  // Both figures are in pages: the first is the total size, the second the resident part. If
  // either cannot be read the result is 0.
  const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? uint64_t{resident} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// A heap set, as the tuned one is, to keep what is freed gives it back when asked: the window
// asks after each run.
TEST(ReturnFreeHeapMemory, GivesBackWhatTheHeapKeeps) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizers bring their own allocator";
  EXPECT_EQ(RunInChild([] {
              // Blocks of 16 KB stay far below the 32 MB from which malloc maps each one
              // separately, so they come from the heap. With the trim threshold at 1 GB, freeing
              // them does not shrink it.
              mallopt(M_MMAP_THRESHOLD, 32 << 20);
              mallopt(M_TRIM_THRESHOLD, 1 << 30);
              constexpr size_t kBlocks = 4096, kBlock = 16 << 10;  // 64 MiB in all
              std::vector<char*> blocks;
              for (size_t i = 0; i < kBlocks; ++i) {
                blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
                // Pages become resident only when written to; untouched blocks would not show in
                // the figures.
                std::memset(blocks.back(), 1, kBlock);
              }
              for (char* block : blocks) std::free(block);
              const uint64_t kept = ResidentBytes();
              ReturnFreeHeapMemory();
              const uint64_t after = ResidentBytes();
              // At least half of the 64 MB has to be gone. The 32 MB are added to one side rather
              // than subtracted from the other, as an unsigned difference would wrap if the memory
              // had grown.
              return after + (uint64_t{32} << 20) <= kept ? 0 : 1;
            }),
            0);
}

TEST(MemoryRoom, AddressSpaceLimitIsTheRoomWhenItIsTightest) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizers reserve terabytes of address space";
  EXPECT_EQ(RunInChild([] {
              // The limit covers what is mapped already, so the room starts at 256 MB. The range
              // below accepts up to 16 MB less, for what gets mapped before the room is measured.
              const uint64_t limit = VmSizeBytes() + (uint64_t{256} << 20);
              const rlimit as{limit, limit};
              // 2 tells a failed setup from a wrong room, which RoomIs reports as 1 with the
              // figures on stderr.
              if (setrlimit(RLIMIT_AS, &as) != 0) return 2;
              return RoomIs(MemoryLimit::kAddressSpace, uint64_t{240} << 20, uint64_t{256} << 20);
            }),
            0);
}

TEST(MemoryRoom, CgroupLimitIsTheRoomWhenItIsTightest) {
  std::string why_not;
  const auto cgroup = MemoryCgroup::Create(uint64_t{256} << 20, &why_not);
  // Where no memory cgroup can be made, the test is skipped with the reason.
  if (!cgroup) GTEST_SKIP() << why_not;
  EXPECT_EQ(RunInChild([&] {
              // Only the child joins, so the 256 MB limit does not bind the test program. The
              // lower bound leaves 64 MB for memory charged to the group by then.
              if (!cgroup->Join()) return 2;
              return RoomIs(MemoryLimit::kCgroup, uint64_t{192} << 20, uint64_t{256} << 20);
            }),
            0);
}

}  // namespace
}  // namespace quillmere::testing
