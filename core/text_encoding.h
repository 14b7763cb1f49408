// Texts saved with a byte-order mark. Every other text is bytes, de-duplicated as they stand.
//
// A UTF-8 mark is no part of the first line. A UTF-16 text (little or big endian) is decoded
// to UTF-8 for the run and its records are encoded back when written, so the result files hold
// UTF-16 too, with the mark when a file is created. The run over the decoded text is exact for
// the text itself: UTF-8 maps code points one to one onto byte strings, and a byte string of
// whole characters occurs in another exactly where its characters occur (no character's bytes
// begin inside another's), so lines, repeats and occurrences are those of the characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/memory_need.h"
#include "runtime/byte_buffer.h"

namespace quillmere {

enum class TextEncoding : uint8_t { kBytes, kUtf8Bom, kUtf16Le, kUtf16Be };

// A failure with no errno of its own (runtime/files.h has the others): a UTF-16 text that is
// not valid UTF-16 (a lone surrogate, or an odd number of bytes).
inline constexpr int kNotValidUtf16 = -3;

// The mark a file in `encoding` starts with; "" for kBytes.
std::string_view ByteOrderMark(TextEncoding encoding);
// The encoding a file's first bytes announce.
TextEncoding EncodingOf(std::string_view start);
// The size of a code unit: 2 for UTF-16, else 1.
size_t CodeUnit(TextEncoding encoding);

struct DecodedText {
  ByteBuffer text;  // without the mark; UTF-8 for a UTF-16 file
  TextEncoding encoding = TextEncoding::kBytes;
  int error_number = 0;    // kNotValidUtf16 or kNotEnoughMemory
  uint64_t bad_byte = 0;   // kNotValidUtf16: where in the file the fault starts
  bool half_unit = false;  // kNotValidUtf16: an odd number of bytes, not a lone surrogate
  std::optional<MemoryShortfall> shortfall;  // kNotEnoughMemory, when known
  bool ok() const { return error_number == 0; }
};

// The text of a file's bytes. A UTF-16 text is checked and measured first, so an invalid one
// is refused before anything is made, and its bytes are given back as they are decoded: the
// two texts never take their whole size in memory together.
DecodedText DecodeText(ByteBuffer bytes);

// "not valid UTF-16: an unpaired surrogate at byte 1234" and the like (bytes counted from 1).
std::string DescribeNotValidEn(const DecodedText& decoded);
std::string DescribeNotValidZh(const DecodedText& decoded);

// Appends `text` (UTF-8 from DecodeText) to `out` in `encoding` (UTF-16 ones; others as is).
void EncodeText(std::string_view text, TextEncoding encoding, std::string* out);

}  // namespace quillmere
