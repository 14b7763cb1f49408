// File names inside one-line messages.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// `name` unchanged when it holds no control character; otherwise quoted the way `ls` and the
// shell write such names, $'a\nb', so that a message stays on one line and the name can be
// pasted back into a shell. Bytes from 0x80 up (UTF-8, GBK) are kept as they are.
std::string QuotedName(std::string_view name);

}  // namespace quillmere
