// The C library's heap, tuned for a run that allocates a lot at once and then ends.
#pragma once

namespace quillmere {

// Starts this program again, with the same arguments, with a heap that keeps the memory it
// frees for the next allocation (GLIBC_TUNABLES): each step of a run takes the memory the step
// before freed instead of fresh pages, a fault each. The heap takes small pages: on a virtual
// machine that hands free memory back to its host, a fresh huge page often costs a fault in
// the host for each of its small pages (byte_buffer.h, Pages). Returns only when nothing was
// restarted: the environment already sets GLIBC_TUNABLES (the user's own, or this restart's, which
// it then takes out of the environment), the build replaces the allocator (sanitizers), or the
// restart failed.
void RestartWithTunedHeap(char** argv);

// The GLIBC_TUNABLES value the restart sets.
const char* TunedHeapTunables();

// Gives the memory the heap holds free back to the system: the tuned heap keeps what a run
// frees for its next step, and the window lives on after the run.
void ReturnFreeHeapMemory();

}  // namespace quillmere
