// The program's only window: the import controls in a group box, the Start button, the link,
// the description, and the off-window button that runs on the interface thread.
#pragma once

#include <QWidget>
#include <string_view>

class QCloseEvent;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillmere {

class CaptionLabel;

// This project's web address, opened by the link.
inline constexpr std::string_view kProjectAddress = "https://quillmere.invalid/";

inline constexpr std::string_view kWindowCaption = "Quillmere - Quillmere project";
inline constexpr std::string_view kLinkText = "软件开发联系：Quillmere";
// Four lines, CR LF between them, as the description is kept.
inline constexpr std::string_view kDescription =
    "功能：\r\n"
    "导入格式txt文本。\r\n"
    "Quillmere文本，保存Quillmere后和出现过重复文本。\r\n"
    "适用处理10W以下的文本。数量太多可能耗费时间很长。";
inline constexpr std::string_view kStatusInitial = "操作状态：";
inline constexpr std::string_view kDialogFilter = "文本文件 (*.txt)";

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);

  QLineEdit* PathBox() const { return path_box_; }
  CaptionLabel* StatusLabel() const { return status_label_; }
  QFileDialog* OpenDialog() const { return open_dialog_; }

 protected:
  // A close request ends the program at once (EndProgramOnClose).
  void closeEvent(QCloseEvent* event) override;

 private:
  QGroupBox* import_group_;
  QLineEdit* path_box_;
  QPushButton* browse_button_;
  CaptionLabel* status_label_;
  QFileDialog* open_dialog_;
  QPushButton* start_button_;
  QLabel* link_;
  QLabel* description_;
  QPushButton* direct_run_button_;
};

}  // namespace quillmere
