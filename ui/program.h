// Start and end of the desktop program, and the Start button's action.
#pragma once

namespace quillmere {

// Sets up the shared state, shows the main window and runs the message loop; ends the program
// with exit code 0 when the loop returns. Does not return.
[[noreturn]] void ProgramStart();

// The main window's close request: ends the program at once with exit code 0. A run still
// going is abandoned; the result files keep the whole records it wrote.
[[noreturn]] void EndProgramOnClose();

// Starts a run on a new worker thread and returns at once; nothing waits for the thread.
void StartRunInBackground();

}  // namespace quillmere
