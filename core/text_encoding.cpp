/*
 * Turns a file's bytes into the text the program works on, and text back into a file's encoding.
 * The byte-order mark alone picks the encoding; unmarked and UTF-8 input passes through without
 * validation, less its mark. UTF-16 is read twice: MeasureUtf16 validates it and gives the exact
 * UTF-8 size, then DecodeUtf16 fills a buffer of that size with no checks of its own, so the two
 * must agree on the length of every character. EncodeText goes the other way and adds no mark.
 */
#include "core/text_encoding.h"

#include <algorithm>
#include <new>

#include "runtime/files.h"

namespace quillmere {
namespace {

constexpr std::string_view kUtf8Mark = "\xef\xbb\xbf";
constexpr std::string_view kUtf16LeMark = "\xff\xfe";
constexpr std::string_view kUtf16BeMark = "\xfe\xff";
// Decoded this much at a time, before the bytes behind it are given back.
constexpr size_t kDecodeStep = size_t{32} << 20;

// Built byte by byte, so neither the alignment of p nor the machine's byte order matters: 3d d8
// read as little-endian is 0xd83d.
unsigned Unit(const unsigned char* p, bool little) {
  return little ? p[0] | unsigned{p[1]} << 8 : unsigned{p[0]} << 8 | p[1];
}

bool IsHigh(unsigned unit) { return unit >= 0xd800 && unit < 0xdc00; }
bool IsLow(unsigned unit) { return unit >= 0xdc00 && unit < 0xe000; }

// The UTF-8 size of the UTF-16 units in `bytes`, or the offset of the first fault in
// `*bad` (an unpaired surrogate, or a last byte that is half a unit).
std::optional<uint64_t> MeasureUtf16(std::string_view bytes, bool little, uint64_t* bad) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t units = bytes.size() / 2;
  uint64_t size = 0;
  // The bytes 41 00 3d d8 00 de, little-endian, are one ASCII unit and one surrogate pair, so they
  // measure 1 + 4 = 5.
  for (size_t i = 0; i < units; ++i) {
    const unsigned unit = Unit(p + 2 * i, little);
    if (unit < 0x80) {
      size += 1;
    } else if (unit < 0x800) {
      size += 2;
    } else if (IsHigh(unit) && i + 1 < units && IsLow(Unit(p + 2 * i + 2, little))) {
      // The pair is tested before the lone halves, so a surrogate that gets past this branch is
      // unpaired. The extra step skips the low half, already counted here.
      size += 4;
      ++i;
    } else if (IsHigh(unit) || IsLow(unit)) {
      *bad = 2 * i;
      return std::nullopt;
    } else {
      size += 3;
    }
  }
  // Looked at only after all whole units, so an unpaired surrogate earlier in the text is the
  // fault reported.
  if (bytes.size() % 2 != 0) {
    *bad = bytes.size() - 1;
    return std::nullopt;
  }
  return size;
}

// Decodes whole units of `bytes`, which MeasureUtf16 passed, into `out`; gives the end.
char* DecodeUtf16(std::string_view bytes, bool little, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t units = bytes.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = Unit(p + 2 * i, little);
    if (IsHigh(c)) {
      // The next unit is read unchecked: the text was measured, and DecodeText never ends a slice
      // between the halves. 0xd83d and 0xde00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
      c = 0x10000 + ((c - 0xd800) << 10) + (Unit(p + 2 * i + 2, little) - 0xdc00);
      ++i;
    }
    // These limits must match those in MeasureUtf16, or the output overruns or underfills its
    // buffer. 0x20ac takes the three-byte branch and becomes e2 82 ac.
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<char>(0xc0 | c >> 6);
      *out++ = static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      *out++ = static_cast<char>(0xe0 | c >> 12);
      *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3f));
      *out++ = static_cast<char>(0x80 | (c & 0x3f));
    } else {
      *out++ = static_cast<char>(0xf0 | c >> 18);
      *out++ = static_cast<char>(0x80 | (c >> 12 & 0x3f));
      *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3f));
      *out++ = static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

void AppendUnit(uint32_t unit, bool little, std::string* out) {
  const char high = static_cast<char>(unit >> 8);
  const char low = static_cast<char>(unit & 0xff);
  out->push_back(little ? low : high);
  out->push_back(little ? high : low);
}

}  // namespace

std::string_view ByteOrderMark(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8Bom:
      return kUtf8Mark;
    case TextEncoding::kUtf16Le:
      return kUtf16LeMark;
    case TextEncoding::kUtf16Be:
      return kUtf16BeMark;
    case TextEncoding::kBytes:
      break;
  }
  return {};
}

// No mark is the start of another, so the order of the tests is free. Input too short for a mark,
// or empty, is kBytes.
TextEncoding EncodingOf(std::string_view start) {
  if (start.starts_with(kUtf8Mark)) return TextEncoding::kUtf8Bom;
  if (start.starts_with(kUtf16LeMark)) return TextEncoding::kUtf16Le;
  if (start.starts_with(kUtf16BeMark)) return TextEncoding::kUtf16Be;
  return TextEncoding::kBytes;
}

size_t CodeUnit(TextEncoding encoding) {
  return encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be ? 2 : 1;
}

DecodedText DecodeText(ByteBuffer bytes) {
  DecodedText decoded;
  decoded.encoding = EncodingOf(bytes.view());
  const size_t mark = ByteOrderMark(decoded.encoding).size();
  if (decoded.encoding == TextEncoding::kBytes || decoded.encoding == TextEncoding::kUtf8Bom) {
    bytes.DropFront(mark);
    decoded.text = std::move(bytes);
    return decoded;
  }
  const bool little = decoded.encoding == TextEncoding::kUtf16Le;
  const std::string_view units = bytes.view().substr(mark);
  uint64_t bad = 0;
  const std::optional<uint64_t> size = MeasureUtf16(units, little, &bad);
  if (!size) {
    decoded.error_number = kNotValidUtf16;
    // The offset was counted behind the mark. For ff fe 41 00 00 the fault is at 2, so bad_byte is
    // 4, and the message, counting from one, says byte 5.
    decoded.bad_byte = mark + bad;
    decoded.half_unit = bad + 1 == units.size() && units.size() % 2 != 0;
    return decoded;
  }
  // The bytes are given back as the text grows, so the two together take the larger of them
  // and a step: only what the text outgrows its bytes by is asked for on top. (Under an
  // address-space limit the mapping itself may then fail, which refuses it all the same.)
  const uint64_t held = units.size();
  // With 100 MiB of units, a text of 50 MiB needs only the 32 MiB step, while one of 150 MiB needs
  // 50 + 32 = 82 MiB.
  const uint64_t need = (*size > held ? *size - held : 0) + std::min<uint64_t>(*size, kDecodeStep);
  if (auto shortfall = CheckMemory(need)) {
    decoded.error_number = kNotEnoughMemory;
    decoded.shortfall = shortfall;
    return decoded;
  }
  try {
    decoded.text = ByteBuffer(*size);
  } catch (const std::bad_alloc&) {
    // The check above passed, so there is no shortfall to report, only the error number.
    decoded.error_number = kNotEnoughMemory;
    return decoded;
  }
  char* out = decoded.text.data();
  for (size_t done = 0; done < units.size();) {
    // Steps end on whole units and never between the halves of a pair.
    size_t step = std::min(kDecodeStep, units.size() - done);
    const auto* last = reinterpret_cast<const unsigned char*>(units.data() + done + step - 2);
    // A high half at the end of a step is left for the next one. Only a full step can be cut
    // short, so the loop still moves on; the last step needs no test, since measured text cannot
    // end in a high half.
    if (done + step < units.size() && IsHigh(Unit(last, little))) step -= 2;
    out = DecodeUtf16(units.substr(done, step), little, out);
    done += step;
    // Only after decoding, as these bytes are not read again. The count is the total from the
    // buffer's start, mark included, not this step's share.
    bytes.DiscardFront(mark + done);
  }
  return decoded;
}

std::string DescribeNotValidEn(const DecodedText& decoded) {
  const std::string at = std::to_string(decoded.bad_byte + 1);
  return decoded.half_unit ? "not valid UTF-16: the last byte (byte " + at + ") is half a unit"
                           : "not valid UTF-16: an unpaired surrogate at byte " + at;
}

std::string DescribeNotValidZh(const DecodedText& decoded) {
  const std::string at = std::to_string(decoded.bad_byte + 1);
  return decoded.half_unit
             ? "不是有效的 UTF-16 文本：最后一个字节（第 " + at + " 字节）是半个编码单元"
             : "不是有效的 UTF-16 文本：第 " + at + " 字节处有不成对的代理项";
}

// Appends to `out`, so a caller reusing the string clears it first. For UTF-16 the text must be
// valid UTF-8 made of whole characters: the lead byte alone decides how many bytes are read. Lines
// cut at CR LF or LF keep characters whole.
void EncodeText(std::string_view text, TextEncoding encoding, std::string* out) {
  if (CodeUnit(encoding) == 1) {
    out->append(text);
    return;
  }
  const bool little = encoding == TextEncoding::kUtf16Le;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Twice the input is always enough: one byte becomes two, two or three become two, and four
  // become four.
  out->reserve(out->size() + 2 * n);
  for (size_t i = 0; i < n;) {
    uint32_t c = p[i];
    if (c < 0x80) {
      i += 1;
    } else if (c < 0xe0) {
      c = (c & 0x1f) << 6 | (p[i + 1] & 0x3f);
      i += 2;
    } else if (c < 0xf0) {
      c = (c & 0x0f) << 12 | (p[i + 1] & 0x3f) << 6 | (p[i + 2] & 0x3f);
      i += 3;
    } else {
      c = (c & 0x07) << 18 | (p[i + 1] & 0x3f) << 12 | (p[i + 2] & 0x3f) << 6 | (p[i + 3] & 0x3f);
      i += 4;
    }
    if (c >= 0x10000) {
      // 0x1f600 less 0x10000 is 0xf600: its top bits, 0x3d, give 0xd83d and its low ten, 0x200,
      // give 0xde00. The high half comes first in both byte orders; only the bytes within a unit
      // swap.
      AppendUnit(0xd800 + ((c - 0x10000) >> 10), little, out);
      AppendUnit(0xdc00 + ((c - 0x10000) & 0x3ff), little, out);
    } else {
      AppendUnit(c, little, out);
    }
  }
}

}  // namespace quillmere
