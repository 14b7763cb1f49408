// The C library's heap, tuned for a run that allocates a lot at once and then ends.
#pragma once

namespace quillmere {

// Starts this program again, with the same arguments, with a heap that takes transparent huge
// pages and keeps the memory it frees (GLIBC_TUNABLES). A run of 100k lines touches a few
// thousand fresh pages, a fault each, and the faults cost a fifth of its time; huge pages cut
// them by two thirds. Returns only when nothing was restarted: the environment already sets
// GLIBC_TUNABLES (the user's own, or this restart's, which it then takes out of the
// environment), the build replaces the allocator (sanitizers), or the restart failed.
void RestartWithTunedHeap(char** argv);

// The GLIBC_TUNABLES value the restart sets.
const char* TunedHeapTunables();

// Gives the memory the heap holds free back to the system: the tuned heap keeps what a run
// frees for its next step, and the window lives on after the run.
void ReturnFreeHeapMemory();

}  // namespace quillmere
