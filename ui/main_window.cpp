#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <utility>

#include "core/run.h"
#include "core/shared_state.h"
#include "runtime/files.h"
#include "runtime/heap_tuning.h"
#include "runtime/status_line.h"
#include "runtime/threads.h"
#include "runtime/window/caption_label.h"
#include "runtime/window/chinese_reasons.h"
#include "runtime/window/link_label.h"
#include "runtime/window/window_services.h"
#include "ui/help_page.h"
#include "ui/import.h"
#include "ui/program.h"
#include "ui/result_folder.h"

namespace quillmere {
namespace {

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
std::string Bytes(const QString& text) { return text.toUtf8().toStdString(); }
QString FromPath(const std::string& path) { return QFile::decodeName(path.c_str()); }
std::string ToPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

template <typename Control>
Control* Place(Control* control, const char* name, int left, int top, int width, int height) {
  control->setObjectName(QString::fromUtf8(name));
  control->setGeometry(left, top, width, height);
  return control;
}

// Focus drawn in one clear colour on every control that takes it; the buttons get a plain
// face to match.
constexpr char kStyle[] = R"(
QPushButton { border: 1px solid #8f8f8f; border-radius: 3px; padding: 0 2px;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fcfcfc, stop:1 #e6e6e6); }
QPushButton:default { border-color: #5a6f8f; }
QPushButton:hover { background: #eaf1fd; }
QPushButton:pressed { background: #d3e2fa; }
QPushButton:disabled { color: #9a9a9a; border-color: #c4c4c4; background: #f2f2f2; }
QPushButton:focus { border: 2px solid #1a66d6; }
QLineEdit { border: 1px solid #8f8f8f; border-radius: 2px; padding: 0 2px; background: white; }
QLineEdit:focus { border: 2px solid #1a66d6; padding: 0 1px; }
QLabel#超级链接框1 { border: 2px solid transparent; border-radius: 3px; }
QLabel#超级链接框1:focus { border-color: #1a66d6; }
)";

// Shares of a whole run, in per cent, at the start of each phase.
int OverallPercent(Phase phase, double fraction) {
  return static_cast<int>(OverallFraction(phase, fraction) * 100);
}

// A typed path: "~" is the home folder, a file URL its local path, a relative path is taken
// from the current folder.
QString TypedPath(const QString& typed) {
  QString path = typed.trimmed();
  if (path.startsWith(QStringLiteral("file://"))) path = QUrl(path).toLocalFile();
  if (path == QStringLiteral("~") || path.startsWith(QStringLiteral("~/"))) {
    path.replace(0, 1, QDir::homePath());
  }
  return path.isEmpty() ? path : QFileInfo(path).absoluteFilePath();
}

bool IsEnter(const QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const int key = static_cast<const QKeyEvent*>(event)->key();
  return key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MainWindow"));
  setWindowTitle(Q(kWindowCaption));
  // The program's own icon, for the window and for its dialogs and message boxes too.
  QApplication::setWindowIcon(QIcon(QString::fromLatin1(kProgramIcon)));
  setWindowIcon(QApplication::windowIcon());
  // The controls sit at fixed pixel positions, so the window keeps its size.
  setGeometry(50, 50, 314, 187);
  setFixedSize(314, 187);
  // Chinese is drawn with Simplified Chinese glyph forms whatever the locale says; Latin
  // letters keep a plainer face with tighter lines.
  QFont font;
  font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(12);
  setFont(font);
  setStyleSheet(QString::fromUtf8(kStyle));
  setAcceptDrops(true);

  import_group_ = Place(new QGroupBox(QStringLiteral("导入文本"), this), "分组框1", 5, 4, 296, 68);
  path_box_ = Place(new QLineEdit(import_group_), "编辑框4", 4, 18, 252, 24);
  // A file dropped on the box is imported like one dropped anywhere on the window.
  path_box_->setAcceptDrops(false);
  browse_button_ =
      Place(new QPushButton(QStringLiteral("..."), import_group_), "按钮1", 261, 16, 32, 24);
  status_label_ =
      Place(new CaptionLabel(Q(kStatusInitial), import_group_), "标签1", 10, 48, 147, 11);

  open_dialog_ = new QFileDialog(import_group_);
  open_dialog_->setObjectName(QStringLiteral("通用对话框1"));
  // Qt's own dialog: the same on every desktop, and one the program can drive itself.
  open_dialog_->setOption(QFileDialog::DontUseNativeDialog);
  open_dialog_->setFileMode(QFileDialog::ExistingFile);
  open_dialog_->setAcceptMode(QFileDialog::AcceptOpen);
  QStringList filters;
  for (std::string_view filter : kDialogFilters) filters << Q(filter);
  open_dialog_->setNameFilters(filters);
  open_dialog_->setWindowTitle(QStringLiteral("导入文本"));

  start_button_ = Place(new QPushButton(QStringLiteral("开始"), this), "按钮3", 7, 73, 65, 24);

  link_ = Place(new LinkLabel(this), "超级链接框1", 143, 73, 152, 24);
  link_->SetLink(Q(kLinkText), QStringLiteral("help"));
  link_->setToolTip(QStringLiteral("打开帮助"));

  // Four lines at a fixed pitch: the fallback font for Chinese spaces lines too widely for
  // all four to fit in the label's 56 pixels.
  QStringList lines = Q(kDescription).split(QStringLiteral("\r\n"));
  for (QString& line : lines) line = line.toHtmlEscaped();
  description_ = Place(new QLabel(this), "标签2", 7, 105, 296, 56);
  description_->setTextFormat(Qt::RichText);
  description_->setText(
      QStringLiteral("<p style=\"margin:0; line-height:14px; -qt-line-height-type:fixed\">%1</p>")
          .arg(lines.join(QStringLiteral("<br>"))));
  description_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  // Below the window's lower edge, out of view at this size, but bound all the same. Out of
  // the Tab chain: a key press must not start a run that holds the interface thread.
  direct_run_button_ =
      Place(new QPushButton(QStringLiteral("区分"), this), "按钮2", 255, 209, 49, 23);
  direct_run_button_->setFocusPolicy(Qt::NoFocus);

  // Enter presses the focused button; with the focus elsewhere in the window, "开始".
  for (QPushButton* button : {browse_button_, start_button_}) button->setAutoDefault(true);
  start_button_->setDefault(true);
  setTabOrder(path_box_, browse_button_);
  setTabOrder(browse_button_, start_button_);
  setTabOrder(start_button_, link_);

  context_menu_ = new QMenu(this);
  context_menu_->setObjectName(QStringLiteral("contextMenu"));
  auto add = [this](const char* text, const char* name, void (MainWindow::*action)()) {
    QAction* item = context_menu_->addAction(QString::fromUtf8(text), this, action);
    item->setObjectName(QString::fromLatin1(name));
  };
  add("打开结果文件夹", "openResultFolder", &MainWindow::OpenResultFolder);
  add("更改结果文件夹…", "changeResultFolder", &MainWindow::ChangeResultFolder);
  add("恢复默认结果文件夹", "restoreResultFolder", &MainWindow::RestoreResultFolder);
  context_menu_->addSeparator();
  add("帮助", "help", &MainWindow::OpenHelp);
  add("关于", "about", &MainWindow::ShowAbout);

  import_reader_ = [](const std::string& path) { return LoadImportedText(path); };

  ConnectStatusLine(this, [this](const QString& caption) { ShowStatus(caption); });

  connect(browse_button_, &QPushButton::clicked, this, [this] { ImportTextFile(*this); });
  path_box_->installEventFilter(this);
  connect(start_button_, &QPushButton::clicked, this, [this] { StartRun(); });
  connect(link_, &QLabel::linkActivated, this, [this] { OpenHelp(); });
  connect(direct_run_button_, &QPushButton::clicked, this, [this] { RunHere(); });
}

void MainWindow::ImportPath(const QString& path) {
  path_box_->setText(path);
  if (importing_) {
    queued_import_ = path;
    return;
  }
  importing_ = true;
  open_dialog_->setDirectory(QFileInfo(path).absolutePath());
  SetStatusCaption(std::string(kStatusImporting));
  const QPointer<QObject> self(this);
  auto read = [this, self, reader = import_reader_, file = ToPath(path)] {
    const std::string reason = reader(file);
    PostToInterface(self, [this, reason] { ImportEnded(reason); });
  };
  if (!StartThread(read)) read();
}

void MainWindow::ImportEnded(const std::string& reason) {
  importing_ = false;
  has_import_ = reason.empty();
  SetStatusCaption(reason.empty() ? std::string(kStatusImported)
                                  : std::string(kStatusImportFailed) + reason);
  if (std::exchange(run_pending_, false)) StartRun();
  if (queued_import_) {
    const QString next = *queued_import_;
    queued_import_.reset();
    ImportPath(next);
  }
}

std::string MainWindow::PrepareResultFolder() {
  const std::string folder = CurrentResultFolder();
  // Created on first use; when it cannot be, the run says why.
  QDir().mkpath(FromPath(folder));
  return folder;
}

void MainWindow::StartRun() {
  // One press, one run: a double click or a press during a run starts nothing more.
  if (running_) return;
  if (importing_) {
    run_pending_ = true;
    return;
  }
  if (!has_import_) {
    SetStatusCaption(std::string(kStatusNothingImported));
    return;
  }
  const std::string folder = PrepareResultFolder();
  RunStarting();
  const QPointer<QObject> self(this);
  EngineOptions options;
  options.progress = [this, self, delay = progress_delay_,
                      started = std::chrono::steady_clock::now()](Phase phase, double fraction) {
    if (std::chrono::steady_clock::now() - started < delay) return;
    const int percent = OverallPercent(phase, fraction);
    PostToInterface(self, [this, percent] { ShowProgress(percent); });
  };
  auto run = [this, self, folder, options] {
    const RunOutcome outcome = RunDeduplicationInto(folder, options);
    ReturnFreeHeapMemory();
    PostToInterface(self, [this, outcome, folder] { RunEnded(outcome, folder); });
  };
  StartRunInBackground(run);
}

void MainWindow::RunHere() {
  if (running_) return;
  if (importing_ || !has_import_) {
    StartRun();
    return;
  }
  const std::string folder = PrepareResultFolder();
  RunStarting();
  const RunOutcome outcome = RunDeduplicationInto(folder);
  ReturnFreeHeapMemory();
  RunEnded(outcome, folder);
}

void MainWindow::RunStarting() {
  running_ = true;
  start_button_->setEnabled(false);
  direct_run_button_->setEnabled(false);
}

void MainWindow::RunEnded(const RunOutcome& outcome, const std::string& folder) {
  running_ = false;
  setWindowTitle(Q(kWindowCaption));
  start_button_->setEnabled(true);
  direct_run_button_->setEnabled(true);
  QString counts;
  if (outcome.ok()) {
    counts = QStringLiteral("读入 %L1 行，不同的行 %L2 行：出现过重复 %L3 行，未出现过重复 %L4 行")
                 .arg(outcome.stats.lines)
                 .arg(outcome.stats.distinct)
                 .arg(outcome.stats.again)
                 .arg(outcome.stats.once);
  }
  ShowResultFolder(folder, counts);
}

void MainWindow::ShowProgress(int percent) {
  if (!running_) return;  // a late report of a run already ended
  setWindowTitle(QStringLiteral("[%1%] %2").arg(percent).arg(Q(kWindowCaption)));
}

void MainWindow::ShowResultFolder(const std::string& folder, const QString& counts) {
  QString tip = status_label_->text() + QStringLiteral("\n结果文件夹：") + FromPath(folder);
  if (!counts.isEmpty()) tip += QLatin1Char('\n') + counts;
  status_label_->setToolTip(tip);
}

void MainWindow::ShowStatus(const QString& caption) {
  const QString shown = Q(ChineseCaption(Bytes(caption)));
  status_label_->SetCaption(shown);
  // The box says what failed in its title and why in its text; the status line's own prefix
  // would only repeat itself there.
  for (const auto& [prefix, title] :
       {std::pair(Q(kStatusFailed), QStringLiteral("处理失败")),
        std::pair(Q(kStatusImportFailed), QStringLiteral("导入失败"))}) {
    if (shown.startsWith(prefix)) {
      Notify(QMessageBox::Warning, title, shown.mid(prefix.size()));
      return;
    }
  }
}

void MainWindow::OpenResultFolder() {
  const std::string folder = PrepareResultFolder();
  const QString path = FromPath(folder);
  // The opener is watched to its end: started is not opened (xdg-open exits non-zero when it
  // finds no program for folders).
  auto* opener = new QProcess(this);
  connect(opener, &QProcess::finished, this,
          [this, opener, path](int code, QProcess::ExitStatus status) {
            FolderOpenerEnded(opener, path,
                              status == QProcess::NormalExit
                                  ? (code == 0 ? QString() : QStringLiteral("退出码 %1").arg(code))
                                  : QStringLiteral("意外结束"));
          });
  connect(opener, &QProcess::errorOccurred, this,
          [this, opener, path](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
              FolderOpenerEnded(opener, path, QStringLiteral("找不到 xdg-open"));
            }
          });
  opener->setProcessChannelMode(QProcess::ForwardedChannels);
  opener->start(QStringLiteral("xdg-open"), {path});
}

void MainWindow::FolderOpenerEnded(QProcess* opener, const QString& folder, const QString& why) {
  opener->deleteLater();
  if (why.isEmpty()) return;
  Notify(QMessageBox::Warning, QStringLiteral("打开结果文件夹"),
         QStringLiteral("没有能打开文件夹的程序（xdg-open：%1）。结果文件夹是：\n%2")
             .arg(why, folder));
}

void MainWindow::ChangeResultFolder() {
  const QString current = FromPath(CurrentResultFolder());
  QString chosen;
  if (folder_chooser_) {
    chosen = folder_chooser_(current);
  } else {
    chosen = QFileDialog::getExistingDirectory(
        this, QStringLiteral("选择结果文件夹"), current,
        QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  }
  if (chosen.isEmpty()) return;
  const QString folder = QDir(chosen).absolutePath();
  // A folder that cannot take the result files is refused now, not at every run after.
  if (const int why = PrepareFolder(ToPath(folder))) {
    Notify(QMessageBox::Warning, QStringLiteral("更改结果文件夹"),
           QStringLiteral("不能把结果文件写到这个文件夹：%1\n原因：%2")
               .arg(folder, Q(ChineseReason(SystemReason(why)))));
    return;
  }
  RememberResultFolder(ToPath(folder));
  ShowResultFolder(CurrentResultFolder(), QString());
}

void MainWindow::RestoreResultFolder() {
  ForgetResultFolder();
  ShowResultFolder(CurrentResultFolder(), QString());
}

void MainWindow::OpenHelp() {
  if (help_ == nullptr) help_ = new HelpWindow(this);
  help_->show();
  help_->raise();
  help_->activateWindow();
}

void MainWindow::ShowAbout() {
  Notify(QMessageBox::Information, QStringLiteral("关于 Quillmere"),
         QStringLiteral("Quillmere %1\n\n"
                        "去除文本文件中的重复行，并分出出现过重复和未出现过重复的行。\n\n"
                        "MIT 许可证（MIT License）\n"
                        "版权所有 © 2026 Quillmere 开发者")
             .arg(QStringLiteral(QUILLMERE_VERSION)));
}

void MainWindow::Notify(QMessageBox::Icon icon, const QString& title, const QString& text) {
  if (notice_hook_) {
    notice_hook_(title, text);
    return;
  }
  // Not modal to the program: the message loop goes on, and so do runs' captions. The text can
  // be selected and copied, a folder's path with it.
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, this);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

void MainWindow::closeEvent(QCloseEvent* /*event*/) { EndProgramOnClose(); }

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
  context_menu_->exec(event->globalPos());
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.size() == 1 && urls.first().isLocalFile()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.size() != 1 || !urls.first().isLocalFile()) return;
  event->acceptProposedAction();
  ImportPath(urls.first().toLocalFile());
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Reached when the focus is on no button (they take their own Enter): "开始" is the default.
  if (IsEnter(event)) {
    start_button_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Enter in the path box imports the typed path, and goes no further.
  if (watched == path_box_ && IsEnter(event)) {
    const QString path = TypedPath(path_box_->text());
    if (!path.isEmpty()) ImportPath(path);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace quillmere
