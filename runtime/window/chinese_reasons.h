// Failure reasons in Chinese for the window. The run time and the engine report the system's
// own words (strerror), which follow the process's locale; the window speaks Chinese whatever
// the locale says.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// The Chinese for a system error message, or the message unchanged when it is not one the
// program meets (memory refusals, for one, already come in Chinese).
std::string ChineseReason(std::string_view reason);

// A status caption with its failure reasons in Chinese. Reasons stand after the caption's
// prefix, either alone or after "<file name>：", several such apart by "；"; other captions
// pass unchanged.
std::string ChineseCaption(std::string_view caption);

}  // namespace quillmere
