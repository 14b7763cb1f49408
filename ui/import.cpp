#include "ui/import.h"

#include <QFileDialog>
#include <QLineEdit>
#include <string>
#include <string_view>

#include "core/shared_state.h"
#include "runtime/byte_buffer.h"
#include "runtime/window/caption_label.h"
#include "runtime/window/window_services.h"
#include "ui/main_window.h"

namespace quillmere {
namespace {

constexpr std::string_view kStatusImported = "操作状态：导入完毕";
// Followed by the system's reason. A file that could not be read is not reported as imported.
constexpr std::string_view kStatusImportFailed = "操作状态：导入失败：";

}  // namespace

void ImportTextFile(MainWindow& window) {
  // The previous import is gone even if the user cancels.
  ReplaceImportedText(ByteBuffer());

  std::string status(kStatusImported);
  if (ShowOpenDialog(window.OpenDialog())) {
    const std::string path = GetProperty(window.OpenDialog(), Property::kFileName);
    SetProperty(window.PathBox(), Property::kContent, path);
    const std::string reason = LoadImportedText(path);
    if (!reason.empty()) status = std::string(kStatusImportFailed) + reason;
  }
  SetProperty(window.StatusLabel(), Property::kCaption, status);
}

}  // namespace quillmere
