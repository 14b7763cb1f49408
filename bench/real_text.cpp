/*
 * Produces lines resembling access logs, prose, URLs and Chinese text from made-up vocabularies.
 * RealLines builds one Generator, whose constructor draws its tables of words, hosts, paths,
 * addresses and characters from the caller's Random; the same Random then drives the lines. All
 * the tables are built whatever the kind, so changing one shifts the output of kinds that do not
 * use it. Entries are picked through Zipf ranks, which makes those at the front of a table the
 * frequent ones. RealLines itself adds the line ends, blank lines and repeats.
 */
#include "bench/real_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace quillmere::bench {
namespace {

// Ranks 0..n-1 drawn with probability proportional to 1 / (rank + 1)^s, as word and page
// popularity go.
class Zipf {
 public:
  // Builds running sums of the weights and scales them to end at 1. For n = 3 and s = 1 the
  // weights 1, 0.5 and 0.333 add up to 1.833, giving 0.545, 0.818 and 1. A larger s favours the
  // first ranks more. n must not be 0, as Draw uses size() - 1.
  Zipf(size_t n, double s) : cumulative_(n) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) cumulative_[i] = total += 1.0 / std::pow(i + 1.0, s);
    for (double& c : cumulative_) c /= total;
  }
  size_t Draw(Random& random) const {
    // The top 53 bits, as many as a double holds exactly, scaled to lie in [0, 1).
    const double u = static_cast<double>(random.Next() >> 11) * 0x1.0p-53;
    // The rank is the index of the first sum above u, found by binary search: with the sums 0.545,
    // 0.818 and 1, u = 0.6 gives rank 1.
    return std::min<size_t>(
        std::upper_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin(),
        cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
};

// Pronounceable made-up words: syllables of a consonant cluster and a vowel.
std::vector<std::string> MakeWords(size_t n, Random& random) {
  static constexpr std::string_view kOnsets[] = {"b", "c",  "d",  "f",  "g",  "h",  "j",  "k",
                                                 "l", "m",  "n",  "p",  "r",  "s",  "t",  "v",
                                                 "w", "th", "st", "pr", "ch", "sh", "tr", "gr"};
  static constexpr std::string_view kVowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "io"};
  static constexpr std::string_view kCodas[] = {"", "", "", "n", "s", "t", "r", "ng", "ck"};
  std::vector<std::string> words;
  words.reserve(n);
  // The index of a word is also its popularity rank, so the 60 one-syllable words at the front are
  // drawn most. Nothing keeps words distinct; the same one may occur at several ranks.
  for (size_t i = 0; i < n; ++i) {
    // Frequent words are short, as in real languages.
    const uint64_t syllables = i < 60 ? 1 : i < 2000 ? random.Between(1, 2) : random.Between(2, 4);
    std::string word;
    for (uint64_t k = 0; k < syllables; ++k) {
      word += kOnsets[random.Below(std::size(kOnsets))];
      word += kVowels[random.Below(std::size(kVowels))];
    }
    word += kCodas[random.Below(std::size(kCodas))];
    words.push_back(std::move(word));
  }
  return words;
}

class Generator {
 public:
  // Keeps a reference to the caller's Random, which must outlive this object, and advances it
  // while the tables are built.
  explicit Generator(Random& random)
      : random_(random),
        words_(MakeWords(30000, random)),
        word_rank_(words_.size(), 1.07),
        hosts_(MakeHosts()),
        host_rank_(hosts_.size(), 1.2),
        paths_(MakePaths()),
        path_rank_(paths_.size(), 1.1),
        ips_(MakeIps()),
        ip_rank_(ips_.size(), 1.0),
        hanzi_(MakeHanzi()),
        hanzi_rank_(hanzi_.size(), 1.0) {}

  void Prose(std::string& out) {
    const uint64_t n = random_.Between(5, 16);
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view word = words_[word_rank_.Draw(random_)];
      if (i > 0) out += ' ';
      if (i == 0) {
        // Each word starts with a lower-case ASCII letter from kOnsets, so the arithmetic gives
        // its capital: 't' is 116 - 97 + 65 = 84, 'T'.
        out += static_cast<char>(word[0] - 'a' + 'A');
        out.append(word.substr(1));
      } else {
        out.append(word);
      }
      // No comma after the last word, where the closing mark follows.
      if (i + 1 < n && random_.Below(10) == 0) out += ',';
    }
    out += random_.Below(8) == 0 ? '?' : '.';
  }

  void Url(std::string& out) {
    out += random_.Below(5) == 0 ? "http://" : "https://";
    out += hosts_[host_rank_.Draw(random_)];
    out += paths_[path_rank_.Draw(random_)];
    // Four in ten URLs get an id, two in ten the campaign parameters and the rest no query.
    const uint64_t roll = random_.Below(10);
    if (roll < 4) {
      char id[24];
      std::snprintf(id, sizeof id, "?id=%llu",
                    static_cast<unsigned long long>(random_.Below(5000000)));
      out += id;
    } else if (roll < 6) {
      out += "?utm_source=";
      out += words_[word_rank_.Draw(random_)];
      out += "&utm_medium=email";
    }
  }

  void Log(std::string& out) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The clock moves on by 0 to 2 seconds a line, so neighbouring lines may share a time.
    seconds_ += random_.Below(3);
    const uint64_t s = seconds_;
    // Months are treated as 28 days long, which keeps each date valid. Second 2500000 is day 28,
    // printed as 01/Feb at 22:26:40. After 336 days the months start again at Jan with the same
    // year.
    const uint64_t day = s / 86400;
    char line[160];
    const uint64_t status_roll = random_.Below(100);
    // Out of 100 rolls 82 give 200, 8 give 304, 6 give 404, 3 give 301 and one gives 500.
    const int status = status_roll < 82   ? 200
                       : status_roll < 90 ? 304
                       : status_roll < 96 ? 404
                       : status_roll < 99 ? 301
                                          : 500;
    std::snprintf(line, sizeof line, "%s - - [%02llu/%s/2026:%02llu:%02llu:%02llu +0000] \"%s ",
                  ips_[ip_rank_.Draw(random_)].c_str(),
                  static_cast<unsigned long long>(day % 28 + 1), kMonths[(day / 28) % 12].data(),
                  static_cast<unsigned long long>(s / 3600 % 24),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60), random_.Below(10) == 0 ? "POST" : "GET");
    out += line;
    // Appended straight to the output, so the length of a path is not bound by the `line` buffer,
    // which is then used again for the end of the entry.
    out += paths_[path_rank_.Draw(random_)];
    // A 304 response carries no body, so a dash stands in place of the size.
    if (status == 304) {
      std::snprintf(line, sizeof line, " HTTP/1.1\" %d -", status);
    } else {
      std::snprintf(line, sizeof line, " HTTP/1.1\" %d %llu", status,
                    static_cast<unsigned long long>(random_.Below(60000)));
    }
    out += line;
  }

  void Cjk(std::string& out) {
    const uint64_t n = random_.Between(6, 22);
    for (uint64_t i = 0; i < n; ++i) {
      out += hanzi_[hanzi_rank_.Draw(random_)];
      // Not after the last character, where the full stop follows. At three bytes a character, the
      // longest line is 22 characters, 21 commas and the stop, 132 bytes.
      if (i + 1 < n && random_.Below(9) == 0) out += "\xef\xbc\x8c";  // ，
    }
    out += "\xe3\x80\x82";  // 。
  }

 private:
  std::vector<std::string> MakeHosts() {
    std::vector<std::string> hosts;
    static constexpr std::string_view kTlds[] = {".com", ".org", ".net", ".cn", ".io", ".de"};
    for (int i = 0; i < 3000; ++i) {
      std::string host = random_.Below(3) == 0 ? "" : "www.";
      // Only the first 5000 words serve as host names, and the second part comes from the first
      // 3000. Hosts may repeat, as may the paths below.
      host += words_[random_.Below(5000)];
      if (random_.Below(3) == 0) host += words_[random_.Below(3000)];
      host += kTlds[random_.Below(std::size(kTlds))];
      hosts.push_back(std::move(host));
    }
    return hosts;
  }

  // Paths under a few shared sections, as a site's pages are.
  std::vector<std::string> MakePaths() {
    std::vector<std::string> sections;
    for (int i = 0; i < 40; ++i) sections.push_back("/" + words_[random_.Below(500)]);
    static constexpr std::string_view kEndings[] = {".html", ".php", "/", ".jpg", ".css", ""};
    std::vector<std::string> paths;
    for (int i = 0; i < 40000; ++i) {
      std::string path = sections[random_.Below(sections.size())];
      // Each optional part has its own roll, so paths run from /section/word to forms like
      // /section/word/word-word-123.html.
      if (random_.Below(2)) path += "/" + words_[random_.Below(3000)];
      path += "/" + words_[random_.Below(20000)];
      if (random_.Below(2)) path += "-" + words_[random_.Below(20000)];
      if (random_.Below(3) == 0) path += "-" + std::to_string(random_.Below(100000));
      path += kEndings[random_.Below(std::size(kEndings))];
      paths.push_back(std::move(path));
    }
    return paths;
  }

  std::vector<std::string> MakeIps() {
    std::vector<std::string> ips;
    for (int i = 0; i < 60000; ++i) {
      char ip[20];
      std::snprintf(ip, sizeof ip, "%llu.%llu.%llu.%llu",
                    static_cast<unsigned long long>(random_.Between(1, 223)),
                    static_cast<unsigned long long>(random_.Below(256)),
                    static_cast<unsigned long long>(random_.Below(256)),
                    static_cast<unsigned long long>(random_.Between(1, 254)));
      ips.push_back(ip);
    }
    return ips;
  }

  // 3,500 distinct characters of the CJK block, as UTF-8.
  std::vector<std::string> MakeHanzi() {
    std::vector<uint32_t> points;
    for (uint32_t c = 0x4e00; c <= 0x9fa5; ++c) points.push_back(c);
    // Shuffling the whole range and keeping the front gives distinct characters, and makes their
    // popularity rank independent of their code point.
    for (size_t i = points.size(); i > 1; --i) std::swap(points[i - 1], points[random_.Below(i)]);
    points.resize(3500);
    std::vector<std::string> hanzi;
    for (uint32_t c : points) {
      // The three-byte UTF-8 form, which fits because the code points lie between U+0800 and
      // U+FFFF: U+4E00 becomes e4 b8 80.
      hanzi.push_back({static_cast<char>(0xe0 | (c >> 12)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
                       static_cast<char>(0x80 | (c & 0x3f))});
    }
    return hanzi;
  }

  // Members are initialised in the order declared here, whatever the constructor's list says.
  // words_ must come before hosts_ and paths_, which are built from it, and each table before the
  // Zipf that takes its size. Moving a table also changes the order of the draws, and with it the
  // output.
  Random& random_;
  std::vector<std::string> words_;
  Zipf word_rank_;
  std::vector<std::string> hosts_;
  Zipf host_rank_;
  std::vector<std::string> paths_;
  Zipf path_rank_;
  std::vector<std::string> ips_;
  Zipf ip_rank_;
  std::vector<std::string> hanzi_;
  Zipf hanzi_rank_;
  // The time of the log entries so far, in seconds from 01/Jan 00:00:00.
  uint64_t seconds_ = 0;
};

}  // namespace

std::string RealLines(RealKind kind, uint64_t count, Random& random) {
  Generator generator(random);
  std::string out;
  out.reserve(count * 70);
  std::vector<uint64_t> starts;  // of every line so far, for repeats
  starts.reserve(count + 1);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = out.size();
    starts.push_back(at);
    const uint64_t roll = random.Below(100);
    // On the first line there is nothing to repeat, so a roll below 10 falls through to the blank
    // case.
    if (roll < 10 && i > 0) {
      // A whole earlier line again, more often a recent one.
      const uint64_t back = std::min<uint64_t>(i, 1 + random.Below(random.Below(2) ? 1000 : i));
      const uint64_t from = starts[i - back];
      // The next line's start less the two bytes of CR LF. For back = 1 that is the start of the
      // current line, which is why it is pushed before the roll.
      const uint64_t to = starts[i - back + 1] - 2;
      const std::string copy = out.substr(from, to - from);
      out += copy;
    } else if (roll < 12) {
      // A blank line.
    } else {
      RealKind k = kind;
      if (kind == RealKind::kMix) {
        // The mix is chosen anew for each line: 35% log, 30% prose, 20% URLs and 15% Chinese.
        const uint64_t pick = random.Below(100);
        k = pick < 35   ? RealKind::kLog
            : pick < 65 ? RealKind::kProse
            : pick < 85 ? RealKind::kUrl
                        : RealKind::kCjk;
      }
      switch (k) {
        case RealKind::kLog:
          generator.Log(out);
          break;
        case RealKind::kProse:
          generator.Prose(out);
          break;
        case RealKind::kUrl:
          generator.Url(out);
          break;
        case RealKind::kCjk:
        // Listed to cover the enum; kMix has already been replaced by one of the four kinds above.
        case RealKind::kMix:
          generator.Cjk(out);
          break;
      }
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace quillmere::bench
