// The program's only window: the import controls in a group box, the Start button, the link,
// the description, and the off-window button that runs on the interface thread. A context
// menu (right click, or the Menu key) reaches the result folder, the help window and 关于.
#pragma once

#include <QMessageBox>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QCloseEvent;
class QContextMenuEvent;
class QDragEnterEvent;
class QDropEvent;
class QFileDialog;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QProcess;

namespace quillmere {

class CaptionLabel;
class HelpWindow;
class LinkLabel;
struct RunOutcome;

inline constexpr std::string_view kWindowCaption = "Quillmere - Quillmere project";
inline constexpr std::string_view kLinkText = "软件开发联系：Quillmere";
// Four lines, CR LF between them, as the description is kept.
inline constexpr std::string_view kDescription =
    "功能：\r\n"
    "导入格式txt文本。\r\n"
    "Quillmere文本，保存Quillmere后和出现过重复文本。\r\n"
    "适用处理10W以下的文本。数量太多可能耗费时间很长。";
inline constexpr std::string_view kStatusInitial = "操作状态：";
inline constexpr std::string_view kStatusImporting = "操作状态：正在导入……";
inline constexpr std::string_view kStatusImported = "操作状态：导入完毕";
// Followed by the reason. A file that could not be read is not reported as imported.
inline constexpr std::string_view kStatusImportFailed = "操作状态：导入失败：";
inline constexpr std::string_view kStatusNothingImported = "操作状态：处理失败：没有导入文本";
// The first is the one the dialog starts with.
inline constexpr std::string_view kDialogFilters[] = {"文本文件 (*.txt)", "所有文件 (*)"};
// The program's icon, built in (SVG, drawn by Qt's SVG plugin).
inline constexpr char kProgramIcon[] = ":/quillmere/org.quillmere.Quillmere.svg";

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);

  QLineEdit* PathBox() const { return path_box_; }
  CaptionLabel* StatusLabel() const { return status_label_; }
  QFileDialog* OpenDialog() const { return open_dialog_; }
  QMenu* ContextMenu() const { return context_menu_; }
  HelpWindow* Help() const { return help_; }  // null until first shown

  // Shows `path` in the path box and reads the file on a worker thread; the status line reads
  // kStatusImporting until it is in. An import asked for during another waits for it.
  void ImportPath(const QString& path);
  bool Importing() const { return importing_; }

  // "开始": a run on a worker thread, into the result folder. During an import the run waits
  // for the text being read; with nothing imported it is refused. While a run is going it
  // starts nothing (the button is disabled until the run ends).
  void StartRun();
  // "区分": the same run on the interface thread.
  void RunHere();

  // Hooks for tests. The reader replaces the imported text with the file at a path and gives
  // "" or the reason it could not; by default LoadImportedText.
  using ImportReader = std::function<std::string(const std::string& path)>;
  void SetImportReader(ImportReader reader) { import_reader_ = std::move(reader); }
  // Receives failure messages and 关于 instead of a message box. Failure messages have the
  // kind of failure as their title and the reason (naming the folder or file) as their text.
  using NoticeHook = std::function<void(const QString& title, const QString& text)>;
  void SetNoticeHook(NoticeHook hook) { notice_hook_ = std::move(hook); }
  // Asks for a result folder ("" when the user cancels) instead of a folder dialog.
  using FolderChooser = std::function<QString(const QString& current)>;
  void SetFolderChooser(FolderChooser chooser) { folder_chooser_ = std::move(chooser); }
  // How long a run goes before the title shows its progress.
  void SetProgressDelay(std::chrono::milliseconds delay) { progress_delay_ = delay; }

 protected:
  // A close request ends the program at once (EndProgramOnClose).
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowStatus(const QString& caption);
  void ImportEnded(const std::string& reason);
  std::string PrepareResultFolder();
  // "开始" and "区分" are disabled from the start of a run to its end.
  void RunStarting();
  void RunEnded(const RunOutcome& outcome, const std::string& folder);
  void ShowProgress(int percent);
  void ShowResultFolder(const std::string& folder, const QString& counts);
  void OpenResultFolder();
  void FolderOpenerEnded(QProcess* opener, const QString& folder, const QString& why);
  void ChangeResultFolder();
  void RestoreResultFolder();
  void OpenHelp();
  void ShowAbout();
  void Notify(QMessageBox::Icon icon, const QString& title, const QString& text);

  QGroupBox* import_group_;
  QLineEdit* path_box_;
  QPushButton* browse_button_;
  CaptionLabel* status_label_;
  QFileDialog* open_dialog_;
  QPushButton* start_button_;
  LinkLabel* link_;
  QLabel* description_;
  QPushButton* direct_run_button_;
  QMenu* context_menu_;
  HelpWindow* help_ = nullptr;

  bool importing_ = false;
  bool has_import_ = false;   // an import succeeded (an empty file counts)
  bool run_pending_ = false;  // "开始" pressed during an import
  std::optional<QString> queued_import_;
  bool running_ = false;

  ImportReader import_reader_;
  NoticeHook notice_hook_;
  FolderChooser folder_chooser_;
  std::chrono::milliseconds progress_delay_{1000};
};

}  // namespace quillmere
