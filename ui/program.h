// Start and end of the desktop program, and the Start button's worker.
#pragma once

#include <functional>
#include <string>

namespace quillmere {

// Sets up the shared state, shows the main window (importing `file` first when it is given)
// and runs the message loop; ends the program with exit code 0 when the loop returns. Does
// not return.
[[noreturn]] void ProgramStart(const std::string& file = {});

// The main window's close request: ends the program at once with exit code 0. A run or an
// import still going is abandoned; the result files keep the whole records written.
[[noreturn]] void EndProgramOnClose();

// Starts `run` on a new worker thread and returns at once; nothing waits for the thread.
void StartRunInBackground(std::function<void()> run);

}  // namespace quillmere
