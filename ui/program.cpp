#include "ui/program.h"

#include <QFile>

#include "core/shared_state.h"
#include "runtime/process.h"
#include "runtime/threads.h"
#include "runtime/window/window_services.h"
#include "ui/main_window.h"

namespace quillmere {

void ProgramStart(const std::string& file) {
  InitSharedState();
  RegisterExitRoutine(ReleaseSharedState);
  // Lives until the process ends: the program ends from inside its close request.
  auto* window = new MainWindow();
  if (!file.empty()) window->ImportPath(QFile::decodeName(file.c_str()));
  ShowMainWindow(window);
  MessageLoop();
  EndProgram(0);
}

void EndProgramOnClose() { EndProgram(0); }

void StartRunInBackground(std::function<void()> run) { StartThread(std::move(run)); }

}  // namespace quillmere
