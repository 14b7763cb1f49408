// SIGINT, SIGTERM and SIGHUP end quillmere-cli the way closing the window ends the desktop
// program: the block of records being written is finished, so every result file ends on a
// whole record; files made for records that have not come are removed; one line says why, and
// the exit status is 128 plus the signal's number.
#pragma once

#include <functional>

namespace quillmere::cli {

// Call before any other thread starts (they inherit the blocked signals): from then on those
// signals are taken by a thread of their own.
void EndOnStopSignals();

// Called on that thread before the line is written: to take a progress bar off the terminal.
void BeforeStopMessage(std::function<void()> hook);

// Called before the program's last line (its summary or its error): a stop signal from then on
// stops nothing, the run being over. When one came first, this waits for it to end the process.
void EndingNow();

}  // namespace quillmere::cli
