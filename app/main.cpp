// quillmere: the desktop program. It takes no command line.
#include "runtime/window/window_services.h"
#include "ui/program.h"

int main() {
  quillmere::StartWindowRuntime();
  quillmere::ProgramStart();
}
