// Standard input read whole, as the import reads a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quillmere::cli {

// Reads standard input to its end into ImportedText. `progress` hears the bytes read so far
// and the total when standard input is a regular file (else 0). Returns "" on success, else
// the reason: the system's, or the memory shortfall.
std::string LoadStandardInput(const std::function<void(uint64_t read, uint64_t total)>& progress);

}  // namespace quillmere::cli
