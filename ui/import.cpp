/*
 * Passes the path picked in the window's open dialog on to the window's import.
 */
#include "ui/import.h"

#include <QFile>
#include <QFileDialog>
#include <string>

#include "runtime/window/window_services.h"
#include "ui/main_window.h"

namespace quillmere {

void ImportTextFile(MainWindow& window) {
  if (!ShowOpenDialog(window.OpenDialog())) return;
  const std::string path = GetProperty(window.OpenDialog(), Property::kFileName);
  // The property is read as UTF-8, its length given explicitly.
  window.ImportPath(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
}

}  // namespace quillmere
