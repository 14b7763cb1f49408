// Byte-string operations. Texts are raw bytes: nothing is transcoded, and a zero byte is an
// ordinary byte. Sizes and positions are 64-bit.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmere {

inline constexpr std::string_view kLineSeparator = "\r\n";

// Pieces of `text` between separators (CR LF unless told), in order. The empty text gives no
// piece, and a trailing separator gives no trailing empty piece ("a\r\n" -> {"a"},
// "\r\n" -> {""}).
std::vector<std::string_view> SplitText(std::string_view text,
                                        std::string_view separator = kLineSeparator);

// 1-based position of the first occurrence of `needle` in `haystack` at or after the 1-based
// position `start`; 0 when there is none. An empty needle is never found. Bytes compare exactly.
int64_t FindText(std::string_view haystack, std::string_view needle, int64_t start = 1);

inline int64_t TextLength(std::string_view text) { return static_cast<int64_t>(text.size()); }

}  // namespace quillmere
