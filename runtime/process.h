// Ending the process. Ending is immediate: worker threads are not waited for, no result file
// is left holding part of a record, and none that this process created is left empty.
#pragma once

namespace quillmere {

using ExitRoutine = void (*)();

// `routine` runs once, when the program ends through EndProgram.
void RegisterExitRoutine(ExitRoutine routine);

// Runs the exit routines, then ends the process with `exit_code`. Does not return.
[[noreturn]] void EndProgram(int exit_code);

}  // namespace quillmere
