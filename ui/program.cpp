#include "ui/program.h"

#include "core/run.h"
#include "core/shared_state.h"
#include "runtime/process.h"
#include "runtime/threads.h"
#include "runtime/window/window_services.h"
#include "ui/main_window.h"

namespace quillmere {

void ProgramStart() {
  InitSharedState();
  RegisterExitRoutine(ReleaseSharedState);
  // Lives until the process ends: the program ends from inside its close request.
  auto* window = new MainWindow();
  ShowMainWindow(window);
  MessageLoop();
  EndProgram(0);
}

void EndProgramOnClose() { EndProgram(0); }

void StartRunInBackground() { StartThread(RunThreadEntry); }

}  // namespace quillmere
