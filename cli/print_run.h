// --print: a run whose one chosen class of lines goes to standard output instead of files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "core/dedup_engine.h"
#include "core/memory_need.h"
#include "core/text_encoding.h"

namespace quillmere::cli {

struct PrintOutcome {
  DedupStats stats;
  bool out_of_memory = false;
  std::optional<MemoryShortfall> shortfall;  // when the run was refused up front
  std::string write_error;                   // the system's reason standard output failed
  bool reader_gone = false;                  // the pipe was closed: a quiet end, not an error
};

// Runs over `text` and writes the records of class `which` to file descriptor `fd`, each ended
// by the separator in effect. `before_output`, when set, is called once before the first write.
// Records go out in `encoding` (the text is then UTF-8 from DecodeText), after its byte-order
// mark: the output is one whole text, as a result file created for it would be.
PrintOutcome PrintRun(std::string_view text, const EngineOptions& options, PrintClass which, int fd,
                      const std::function<void()>& before_output = {},
                      TextEncoding encoding = TextEncoding::kBytes);

}  // namespace quillmere::cli
