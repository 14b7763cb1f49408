// The anchor stage's units alone: each eight-lane piece against its plain twin, the table
// across its two halves, and the split filter's classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/anchors/anchor_table.h"
#include "core/anchors/choice.h"
#include "core/anchors/context.h"
#include "core/anchors/gram_sites.h"
#include "core/anchors/keys.h"
#include "core/anchors/short_classes.h"
#include "core/anchors/site_sample.h"
#include "core/anchors/slots.h"
#include "core/anchors/verify.h"

namespace quillmere::anchors {
namespace {

std::string RandomBytes(std::mt19937_64& rng, size_t size, std::string_view alphabet) {
  std::string text(size, '\0');
  for (char& c : text) c = alphabet[rng() % alphabet.size()];
  return text;
}

// A hash whose top bit (the table's half) is `half`, otherwise random.
uint64_t HashInHalf(std::mt19937_64& rng, unsigned half) {
  return (rng() >> 1) | (uint64_t{half} << 63);
}

#if QUILLMERE_HAS_WIDE
#define SKIP_WITHOUT_WIDE() \
  if (!WideAvailable()) GTEST_SKIP() << "no wide vector unit here"
using Lanes = std::array<uint64_t, 8>;
QUILLMERE_WIDE Lanes Store(__m512i v) {
  alignas(64) Lanes out;
  _mm512_store_si512(out.data(), v);
  return out;
}
QUILLMERE_WIDE __m512i LoadLanes(const Lanes& lanes) { return _mm512_loadu_si512(lanes.data()); }

// Every short key length at eight positions at once, up to the text's last byte: the same keys
// as the plain ones, zeros past the end.
QUILLMERE_WIDE std::vector<uint64_t> ShortKeysOfWide(const std::string& text, size_t at,
                                                     unsigned q) {
  const __m512i windows = WindowsWide();
  ShortKeysWide keys{WordsAtWide(windows, text.data(), text.size(), at),
                     WordsAtWide(windows, text.data(), text.size(), at + 8)};
  const Lanes lanes = Store(keys.Of(q));
  return {lanes.begin(), lanes.end()};
}

// MixGram, TableHash and CombineGrams of eight values at once.
QUILLMERE_WIDE std::array<Lanes, 3> MixesWide(const Lanes& values) {
  const __m512i mixed = MixGramWide(LoadLanes(values));
  return {Store(mixed), Store(TableHashWide(LoadLanes(values))),
          Store(CombineGramsWide(LoadLanes(values), mixed))};
}

// The class range's words of eight hashes, and which of them the filter lets through there.
QUILLMERE_WIDE std::pair<Lanes, __mmask8> ClassTestWide(const AnchorTable& table, unsigned c,
                                                        const Lanes& hashes) {
  const __m512i hash = LoadLanes(hashes);
  const __m512i words = WordsInRangeWide(table.ClassRange(c), hash);
  return {Store(words), TestFilterWide(table, words, hash, 0xff)};
}

QUILLMERE_WIDE __mmask8 UnsplitTestWide(const AnchorTable& table, const Lanes& hashes,
                                        __mmask8 valid) {
  return FilterWide(table, LoadLanes(hashes), valid);
}

TEST(AnchorKeys, WideShortKeysAndMixesAgreeWithPlain) {
  SKIP_WITHOUT_WIDE();
  std::mt19937_64 rng(21);
  for (int round = 0; round < 200; ++round) {
    const std::string text = RandomBytes(rng, 1 + rng() % 40, round % 2 ? "ab" : "\x01\x80\xff xy");
    for (size_t at = 0; at < text.size(); at += 1 + rng() % 8) {
      for (unsigned q = 2; q <= kShortKey; ++q) {
        const std::vector<uint64_t> wide = ShortKeysOfWide(text, at, q);
        for (size_t lane = 0; lane < 8; ++lane) {
          const size_t p = at + lane;
          ASSERT_EQ(wide[lane], ShortKey(LoadGram(text.data(), text.size(), p),
                                         LoadGram(text.data(), text.size(), p + 8), q))
              << "q " << q << " at " << p << " of " << text.size();
        }
      }
    }
  }
  Lanes values;
  for (uint64_t& v : values) v = rng();
  const auto [mixed, table, combined] = MixesWide(values);
  for (size_t lane = 0; lane < 8; ++lane) {
    EXPECT_EQ(mixed[lane], MixGram(values[lane]));
    EXPECT_EQ(table[lane], TableHash(values[lane]));
    EXPECT_EQ(combined[lane], CombineGrams(values[lane], mixed[lane]));
  }
}
#endif

// A span's sites, listed eight grams at a time or one by one: the grams whose hashes are sites,
// in order, with their counters' indices, for spans of every length around the eight-lane
// blocks (the hashes past a span's grams are zeros, which would read as sites).
TEST(GramSites, SitesListedInOrderWideAndPlain) {
  std::mt19937_64 rng(28);
  SpanGrams wide(true), plain(false);
  for (int round = 0; round < 300; ++round) {
    const std::string text = RandomBytes(rng, rng() % 90, round % 3 ? "abc" : "\x01\x80\xff xyz");
    wide.Load(text.data(), text.size());
    plain.Load(text.data(), text.size());
    const unsigned shift = 40 + static_cast<unsigned>(rng() % 17);
    for (unsigned q : kGramLengths) {
      std::vector<uint32_t> expected_at;
      std::vector<uint64_t> expected_index;
      for (size_t i = 0; i < plain.Count(q); ++i) {
        const uint64_t hash = GramHash(text.data() + i, q);
        if (!IsSite(hash)) continue;
        expected_at.push_back(static_cast<uint32_t>(i));
        expected_index.push_back((hash << kSiteBits) >> shift);
      }
      for (SpanGrams* grams : {&wide, &plain}) {
        std::vector<uint32_t> at(text.size() + 8);
        std::vector<uint64_t> index(text.size() + 8);
        const size_t sites = grams->Sites(q, shift, at.data(), index.data());
        at.resize(sites);
        index.resize(sites);
        ASSERT_EQ(at, expected_at) << "q " << q << " of " << text.size();
        ASSERT_EQ(index, expected_index) << "q " << q << " of " << text.size();
      }
    }
  }
}

// Anchors put in both halves of a table are found by their walks, each once, until retired;
// a retired lane keeps the chain whole for the others; a full half turns anchors away while
// the other still takes them.
TEST(AnchorTableHalves, PlaceWalkRetire) {
  std::mt19937_64 rng(5);
  AnchorTable table;
  constexpr size_t kPerHalf = 300;
  table.Reserve(kPerHalf);
  std::vector<uint64_t> hashes;
  // Many with the same tag (the low 16 bits) in one bucket chain: collisions walk on.
  for (unsigned half : {0u, 1u}) {
    for (size_t i = 0; i < kPerHalf; ++i) {
      uint64_t hash = HashInHalf(rng, half);
      if (i % 10 == 0) hash = (hash & ~uint64_t{0x7fffffff}) | (uint64_t{half} << 63);
      const auto id = static_cast<uint32_t>(hashes.size());
      ASSERT_TRUE(table.Place(hash, 0, id, 0, [](uint32_t) { return true; })) << half << " " << i;
      hashes.push_back(hash);
    }
  }
  // Both halves are full now.
  EXPECT_FALSE(table.HasRoom(HashInHalf(rng, 0)));
  EXPECT_FALSE(table.Place(HashInHalf(rng, 1), 0, 9999, 0, [](uint32_t) { return true; }));
  const auto walk = [&](uint64_t hash) {
    std::vector<uint32_t> ids;
    table.ForEachTagged(hash, [&](size_t bucket, unsigned lane) {
      if (table.id(bucket, lane) < hashes.size() && hashes[table.id(bucket, lane)] == hash) {
        ids.push_back(table.id(bucket, lane));
      }
    });
    return ids;
  };
  for (uint32_t id = 0; id < hashes.size(); ++id) {
    ASSERT_TRUE(table.MayHold(hashes[id])) << id;
    ASSERT_EQ(walk(hashes[id]), std::vector<uint32_t>{id}) << id;
  }
  // Retire every third anchor: walks meet only the others.
  for (uint32_t id = 0; id < hashes.size(); id += 3) {
    table.ForEachTagged(hashes[id], [&](size_t bucket, unsigned lane) {
      if (table.id(bucket, lane) == id) table.Retire(bucket, lane);
    });
  }
  for (uint32_t id = 0; id < hashes.size(); ++id) {
    ASSERT_EQ(walk(hashes[id]).size(), id % 3 == 0 ? 0u : 1u) << id;
  }
  // The filter made again from the live anchors: each still gets through, and the retired
  // ones (which share no key with a live one) nearly never.
  table.Refilter([&](uint32_t id) { return std::pair{hashes[id], uint8_t{0}}; });
  size_t retired_through = 0;
  for (uint32_t id = 0; id < hashes.size(); ++id) {
    if (id % 3 != 0) {
      ASSERT_TRUE(table.MayHold(hashes[id])) << id;
    } else {
      retired_through += table.MayHold(hashes[id]);
    }
  }
  EXPECT_LT(retired_through, hashes.size() / 3 / 10);

  // One half full, the other with room.
  AnchorTable lopsided;
  lopsided.Reserve(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(lopsided.Place(HashInHalf(rng, 0), 0, i, 0, [](uint32_t) { return true; }));
  }
  EXPECT_FALSE(lopsided.Place(HashInHalf(rng, 0), 0, 4, 0, [](uint32_t) { return true; }));
  EXPECT_TRUE(lopsided.Place(HashInHalf(rng, 1), 0, 5, 0, [](uint32_t) { return true; }));
}

// The bytes kept beside an anchor are met at every place its line stands, wherever the anchor
// lies in the line and however near the text's ends; a place whose bytes beside the anchor
// differ is turned away (but for a collision of their hash, one in 1,024).
TEST(NearBytes, MetWhereverTheLineStandsTurnedAwayWhereTheyDiffer) {
  std::mt19937_64 rng(21);
  size_t differing = 0, turned_away = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string text = RandomBytes(rng, 8 + rng() % 120, round % 2 ? "ab" : "abc\n");
    const size_t size = text.size();
    const uint64_t m = 2 + rng() % std::min<size_t>(size - 1, 40);
    const uint64_t p = rng() % (size - m + 1);
    const auto q = static_cast<unsigned>(2 + rng() % std::min<uint64_t>(m - 1, 31));
    const uint64_t k = rng() % (m - q + 1);
    Entry e{};
    e.offset_low = static_cast<uint32_t>(p);
    e.length = static_cast<uint32_t>(m);
    e.anchor = static_cast<uint16_t>(k);
    const uint16_t near = LineNearKey(text.data(), size, e, q);
    const uint64_t before = std::min<uint64_t>(kNearBytes, k),
                   after = std::min<uint64_t>(kNearBytes, m - k - q);
    for (uint64_t at = 0; at + q <= size; ++at) {
      const bool matches = NearMatches(text.data(), size, at, q, near);
      const bool stands = at >= k && at - k + m <= size && text.compare(at - k, m, text, p, m) == 0;
      const bool beside = at >= before && at + q + after <= size &&
                          text.compare(at - before, before, text, p + k - before, before) == 0 &&
                          text.compare(at + q, after, text, p + k + q, after) == 0;
      if (stands || beside) {
        EXPECT_TRUE(matches) << text << " line " << p << "+" << m << " anchor " << k << "+" << q
                             << " at " << at;
      } else {
        ++differing;
        turned_away += !matches;
      }
    }
  }
  EXPECT_GT(differing, 5000u);
  EXPECT_GE(turned_away, differing * 98 / 100);
}

// Place shows each same-tag lane to its caller, who may refuse: then nothing is put.
TEST(AnchorTableHalves, SameKeyRefusedByCaller) {
  AnchorTable table;
  table.Reserve(8);
  const uint64_t hash = 0x123456789abcdef0ull;
  unsigned shown = 0;
  const auto up_to_two = [&](uint32_t) { return ++shown < 2; };
  EXPECT_TRUE(table.Place(hash, 0, 1, 0, up_to_two));
  EXPECT_TRUE(table.Place(hash, 0, 2, 0, up_to_two));
  EXPECT_FALSE(table.Place(hash, 0, 3, 0, up_to_two));
  std::vector<uint32_t> ids;
  table.ForEachTagged(hash,
                      [&](size_t bucket, unsigned lane) { ids.push_back(table.id(bucket, lane)); });
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
}

// A split filter: each key is met in its first byte's class range, on the plain and the wide
// test alike; a byte with no class begins no key, and a key that begins with it is never put.
TEST(SplitFilter, KeysMetInTheirClassRangeOnly) {
  std::mt19937_64 rng(8);
  AnchorTable table;
  table.Reserve(2000);
  std::array<uint8_t, 256> class_of;
  class_of.fill(AnchorTable::kNoClass);
  class_of['a'] = 0;
  class_of['b'] = 1;
  class_of[0xe4] = 1;
  class_of[0x80] = 2;
  table.SplitFilter(class_of, {1000, 1500, 500});
  EXPECT_TRUE(table.split());
  const uint8_t firsts[] = {'a', 'b', 0xe4, 0x80};
  std::vector<std::pair<uint64_t, uint8_t>> keys;
  for (uint32_t i = 0; i < 3000; ++i) {
    const uint64_t hash = HashInHalf(rng, i % 2);
    const uint8_t first = firsts[i % 4];
    ASSERT_TRUE(table.Place(hash, first, i, 0, [](uint32_t) { return true; }));
    keys.emplace_back(hash, first);
  }
  for (uint8_t none : {uint8_t{'c'}, uint8_t{0}, uint8_t{0xff}}) {
    const uint64_t hash = HashInHalf(rng, 0);
    EXPECT_FALSE(table.TakesFirst(none));
    EXPECT_FALSE(table.Place(hash, none, 7777, 0, [](uint32_t) { return true; }));
    EXPECT_FALSE(table.MayHoldAt(hash, none));
  }
  // Made again from the live anchors, a split filter keeps each key in its class range.
  table.Refilter([&](uint32_t id) { return keys[id]; });
  for (const auto& [hash, first] : keys) {
    ASSERT_TRUE(table.MayHoldAt(hash, first));
    const AnchorTable::Range range = table.ClassRange(class_of[first]);
    const uint64_t word = AnchorTable::WordInRange(range, hash);
    ASSERT_GE(word, range.start);
    ASSERT_LT(word, range.start + range.size);
    // The top bit picks the range's half, as it picks the table's.
    ASSERT_EQ(word - range.start >= range.size / 2, AnchorTable::HalfOf(hash) == 1);
  }
#if QUILLMERE_HAS_WIDE
  if (WideAvailable()) {
    for (size_t i = 0; i + 8 <= keys.size(); i += 8) {
      for (unsigned c = 0; c < 3; ++c) {
        Lanes hashes;
        for (size_t lane = 0; lane < 8; ++lane) hashes[lane] = keys[i + lane].first;
        const auto [index, hits] = ClassTestWide(table, c, hashes);
        for (size_t lane = 0; lane < 8; ++lane) {
          ASSERT_EQ(index[lane], AnchorTable::WordInRange(table.ClassRange(c), hashes[lane]));
          if (class_of[keys[i + lane].second] == c) ASSERT_TRUE(hits >> lane & 1);
        }
      }
    }
  }
#endif
}

// An unsplit filter on the wide unit: the lanes it lets through are exactly those the plain
// test does, for keys put in and keys not.
TEST(UnsplitFilter, WideTestAgreesWithPlain) {
#if QUILLMERE_HAS_WIDE
  SKIP_WITHOUT_WIDE();
  std::mt19937_64 rng(9);
  AnchorTable table;
  table.Reserve(500);
  std::vector<uint64_t> hashes;
  for (uint32_t i = 0; i < 1000; ++i) {
    hashes.push_back(HashInHalf(rng, i % 2));
    ASSERT_TRUE(table.Place(hashes.back(), 0, i, 0, [](uint32_t) { return true; }));
  }
  for (int i = 0; i < 3000; ++i) hashes.push_back(rng());
  for (size_t i = 0; i + 8 <= hashes.size(); i += 8) {
    Lanes lanes;
    std::copy_n(hashes.begin() + i, 8, lanes.begin());
    const __mmask8 valid = static_cast<__mmask8>(rng());
    const __mmask8 hits = UnsplitTestWide(table, lanes, valid);
    for (size_t lane = 0; lane < 8; ++lane) {
      ASSERT_EQ(hits >> lane & 1, (valid >> lane & 1) && table.MayHold(lanes[lane])) << i + lane;
    }
  }
#else
  GTEST_SKIP() << "no wide vector unit here";
#endif
}

// The classes of first bytes: every byte that begins a key has one, no other byte has one,
// a byte's keys stay in one class, and the filters are split only once they outgrow the cache.
TEST(SplitShortFilters, EveryFirstByteOfAKeyHasAClassAndNoOtherByte) {
  static const std::vector<DistinctLine> kNoLines;
  const RunContext context{"", 0, kNoLines, {}, 1, nullptr, false, kNoOffset};
  for (size_t cached : {size_t{4} << 20, size_t{0}}) {
    RoundSlots slots(context);
    std::vector<std::array<size_t, 256>> firsts;
    for (unsigned q = 2; q <= 5; ++q) {
      const uint8_t s = slots.SlotFor(SlotKind::kShort, q);
      firsts.resize(s + 1);
      firsts[s].fill(0);
      for (unsigned b = 0; b < 256; b += q) firsts[s][b] = 1 + b % 7;
      size_t lines = 0;
      for (size_t k : firsts[s]) lines += k;
      slots[s].lines = lines;
      slots[s].table.Reserve(lines);
    }
    const ShortClasses split = SplitShortFilters(slots, firsts, {.cached_filter = cached});
    if (cached != 0) {
      EXPECT_EQ(split.count, 0u);  // a few KB: no split
      continue;
    }
    ASSERT_GT(split.count, 1u);
    ASSERT_LE(split.count, kMaxClasses);
    for (unsigned b = 0; b < 256; ++b) {
      bool begins = false;
      for (const auto& slot_firsts : firsts) begins |= slot_firsts[b] != 0;
      ASSERT_EQ(split.class_of[b] != AnchorTable::kNoClass, begins) << b;
      if (begins) ASSERT_LT(split.class_of[b], split.count);
    }
    for (size_t s = 0; s < slots.size(); ++s) {
      ASSERT_TRUE(slots[s].table.split());
      for (unsigned b = 0; b < 256; ++b) {
        ASSERT_EQ(slots[s].table.TakesFirst(b), split.class_of[b] != AnchorTable::kNoClass);
      }
    }
  }
}

// A text of `count` lines made by line(i), all of them distinct lines, and the sample of their
// sites as the driver counts it.
class SampledText {
 public:
  SampledText(int count, const std::function<std::string(int)>& line) {
    for (int i = 0; i < count; ++i) {
      const std::string bytes = line(i);
      distinct.push_back({text.size(), bytes.size(), 0, 0});
      text += bytes + "\n";
    }
    context.emplace(
        RunContext{text.data(), text.size(), distinct, {}, 2, nullptr, true, kNoOffset});
    ChooseSample(*context, sample);
    CountSites(*context, sample);
  }
  SampledText(const SampledText&) = delete;
  SampledText& operator=(const SampledText&) = delete;

  std::string text;
  std::vector<DistinctLine> distinct;
  std::optional<RunContext> context;
  SiteSample sample;
};

// The sample finds 8-grams the lines' own in random tokens, and not in lines made of a few
// hundred words, whose 8-grams stand in many lines; grams that every line shares (a field's
// name) are few, and the choice passes over them, so they change nothing.
TEST(UniqueLevel, ShortGramsFirstOnlyWhereTheyStandOnce) {
  std::mt19937_64 rng(21);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) words.push_back(RandomBytes(rng, 3 + rng() % 5, letters));
  const auto token = [&] { return RandomBytes(rng, 16 + rng() % 32, letters); };
  const auto prose = [&] {
    std::string line = words[rng() % words.size()];
    for (int w = 0; w < 5; ++w) line += " " + words[rng() % words.size()];
    return line;
  };
  const struct {
    const char* name;
    std::function<std::string()> line;
    bool eights_first;
  } cases[] = {
      {"random tokens", token, true},
      {"tokens after a shared field", [&] { return "session_key=" + token(); }, true},
      {"words", prose, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampledText sampled(60000, [&](int) { return c.line(); });
    FindUniqueLevel(sampled.sample);
    EXPECT_EQ(sampled.sample.unique_level == LevelOf(8), c.eights_first)
        << sampled.sample.unique_level;
  }
}

// Lines with no site of their own wait on their first 16 bytes, which costs the scan a gram of
// 16 bytes hashed and probed at every position. Where no site of 16 bytes holds a line, they go
// on their first 5 instead, beside the short lines' keys, probed anyway: unless many lines
// begin with those 5 bytes.
TEST(ThinSiteLevels, LinesOnTheirFirstBytesLeaveSixteenForFiveUnlessThoseAreCommon) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  const auto OnFirstBytes = [](size_t i) { return i % 20 == 19; };
  for (const std::string prefix : {"", "session_key="}) {
    SCOPED_TRACE("prefix " + prefix);
    std::mt19937_64 rng(12);
    // Short lines, long ones on sites, and a few long ones on their first bytes: those cost the
    // hits that the sample counts for their first 5 bytes, within the budget.
    const SampledText sampled(60000, [&](int i) {
      return OnFirstBytes(i) ? prefix + RandomBytes(rng, 16 + rng() % 24, letters)
             : i % 3 == 0    ? RandomBytes(rng, 5 + rng() % 3, letters)
                             : RandomBytes(rng, 16 + rng() % 24, letters);
    });
    const std::string& text = sampled.text;
    const std::vector<DistinctLine>& distinct = sampled.distinct;
    const RunContext& context = *sampled.context;
    std::vector<Entry> entries(distinct.size());
    RoundSlots slots(context);
    const uint8_t short5 = slots.SlotFor(SlotKind::kShort, 5);
    const uint8_t eights = slots.SlotFor(SlotKind::kSparse, 8);
    const uint8_t dense = slots.SlotFor(SlotKind::kDense, 16);
    RoundChoice round{slots, 1u << LevelOf(8)};
    AnchorChooser chooser(context, entries, &sampled.sample);
    RoundCensus census;
    LineSet taken(entries.size());
    for (size_t j = 0; j < entries.size(); ++j) {
      const DistinctLine& line = distinct[j];
      Entry& e = entries[j];
      e = {LineEnds(text.data(), text.size(), line.offset, line.length),
           static_cast<uint32_t>(line.offset),
           0,
           0,
           static_cast<uint32_t>(line.length),
           OnFirstBytes(j) ? dense
           : j % 3 == 0    ? short5
                           : eights,
           0,
           0};
      if (e.slot == short5) e.anchor = static_cast<uint16_t>(line.length - 5);
      chooser.Tally(e, slots, census, true);
      taken.Add(static_cast<uint32_t>(j));
    }
    chooser.ThinSiteLevels(taken, round, census);
    size_t left_on_sixteen = 0;
    for (size_t j = 0; j < entries.size(); ++j) {
      if (!OnFirstBytes(j)) continue;
      left_on_sixteen += entries[j].slot == dense;
      EXPECT_EQ(entries[j].anchor, 0);
      if (entries[j].slot != dense) ASSERT_EQ(entries[j].slot, short5);
    }
    EXPECT_EQ(left_on_sixteen, prefix.empty() ? 0 : 3000);
    EXPECT_EQ(census.in_slot[dense], left_on_sixteen);
  }
}

}  // namespace
}  // namespace quillmere::anchors
