// The main window in-process: its controls, the import through the real open-file dialog, by
// drop and by typing, on a worker; runs started by the buttons and the keyboard, with the
// status captions in order and the result files compared byte for byte with the literal run;
// the result folder, the context menu, Chinese texts and failure reasons, and progress.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_need.h"
#include "core/result_files.h"
#include "core/run.h"
#include "core/shared_state.h"
#include "runtime/byte_buffer.h"
#include "runtime/files.h"
#include "runtime/window/caption_label.h"
#include "runtime/window/chinese_reasons.h"
#include "runtime/window/window_services.h"
#include "tests/literal_run.h"
#include "tests/test_support.h"
#include "tests/utf16_text.h"
#include "ui/help_page.h"
#include "ui/main_window.h"
#include "ui/result_folder.h"

namespace quillmere::testing {
namespace {

const QString kImporting = QStringLiteral("操作状态：正在导入……");
const QString kImported = QStringLiteral("操作状态：导入完毕");
const QString kRunning = QStringLiteral("操作状态：正在处理……");
const QString kDone = QStringLiteral("操作状态：处理完毕！");
const QString kNothingImported = QStringLiteral("操作状态：处理失败：没有导入文本");

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// What a control shows, whatever kind it is (rich text reduced to its plain text).
QString ShownText(const QWidget* control) {
  if (auto* label = qobject_cast<const QLabel*>(control)) {
    if (label->textFormat() != Qt::RichText) return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
  }
  if (auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
  if (auto* edit = qobject_cast<const QLineEdit*>(control)) return edit->text();
  if (auto* group = qobject_cast<const QGroupBox*>(control)) return group->title();
  return control->windowTitle();
}

// A text with repeats, a line found inside a longer one, Chinese in UTF-8 and in GBK bytes
// (which must pass untranscoded), a NUL, a lone LF and a blank line.
std::string MixedText() {
  using namespace std::string_literals;
  return "b\r\na\r\nb\r\ncab\r\nab\r\n中文\r\n\xd6\xd0\xce\xc4\r\n中文\r\nx\0y\r\n\r\nlf\nonly\r\n"s
         "\xd6\xd0\xce\xc4"s;
}

// Some thousands of lines: enough for the second of two quick runs to start while the first
// is still going.
std::string LongerText() {
  std::string text;
  for (int i = 0; i < 60000; ++i) {
    text += "line " + std::to_string((i * 7919) % 2000) + (i % 97 == 0 ? " once" : "") + "\r\n";
    if (i % 97 == 0) text += std::to_string(i) + " unique\r\n";
  }
  return text;
}

// An xdg-open of the test's own, first on PATH while it lives: it notes the folder it was
// given and exits with `code`. `missing`: no xdg-open on PATH at all.
class FakeOpener {
 public:
  explicit FakeOpener(int code, bool missing = false) : path_(qgetenv("PATH")) {
    const QString script = dir_.filePath(QStringLiteral("xdg-open"));
    WriteFile(script.toStdString(),
              "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.opened\"\nexit " + std::to_string(code) + "\n");
    chmod(script.toLocal8Bit().constData(), 0755);
    qputenv("PATH", missing ? QByteArray("/nonexistent") : dir_.path().toLocal8Bit() + ":" + path_);
  }
  ~FakeOpener() { qputenv("PATH", path_); }
  QString Opened() const {
    return Q(ReadFile(dir_.filePath(QStringLiteral("xdg-open.opened")).toStdString()));
  }

 private:
  QTemporaryDir dir_;
  QByteArray path_;
};

// Takes the URLs that QDesktopServices would hand to the desktop.
class Receiver : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void Open(const QUrl& url) { opened.append(url); }
};

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<QTemporaryDir> results_;  // where runs write
  std::unique_ptr<QTemporaryDir> inputs_;   // files to import
  std::unique_ptr<QSignalSpy> captions_;
  QStringList notices_;        // message boxes the window asked for: their texts
  QStringList notice_titles_;  // and their titles

  template <typename T>
  T* Control(const char* name) {
    T* control = window_->findChild<T*>(QString::fromUtf8(name));
    if (control == nullptr) qFatal("no control %s", name);
    return control;
  }
  QFileDialog* Dialog() { return Control<QFileDialog>("通用对话框1"); }
  QPushButton* StartButton() { return Control<QPushButton>("按钮3"); }
  QAction* MenuAction(const char* name) {
    auto* action = window_->ContextMenu()->findChild<QAction*>(QString::fromLatin1(name));
    if (action == nullptr) qFatal("no action %s", name);
    return action;
  }

  QStringList Captions() const {
    QStringList list;
    for (const QList<QVariant>& arguments : *captions_) list.append(arguments.at(0).toString());
    return list;
  }

  std::string Input(const char* name, const std::string& bytes) {
    const std::string path = inputs_->filePath(QString::fromUtf8(name)).toStdString();
    WriteFile(path, bytes);
    return path;
  }

  // Sets off `trigger` and, once the dialog is up and modal, lets `answer` deal with it.
  void Browse(std::function<void(QFileDialog*)> answer, std::function<void()> trigger = nullptr) {
    QFileDialog* dialog = Dialog();
    bool answered = false;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
      if (answered || !dialog->isVisible() || QApplication::activeModalWidget() != dialog) return;
      answered = true;
      answer(dialog);
    });
    poll.start();
    if (trigger) {
      trigger();
    } else {
      QTest::mouseClick(Control<QPushButton>("按钮1"), Qt::LeftButton);
    }
    QVERIFY2(answered, "the open-file dialog was not shown");
    QVERIFY(!dialog->isVisible());
  }

  // Pastes the full path into the dialog's file name box and presses Enter, as a user does.
  void Choose(const std::string& path) {
    Browse([&](QFileDialog* dialog) {
      auto* name_box = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      QVERIFY(name_box != nullptr);
      name_box->setText(QString::fromStdString(path));
      QTest::keyClick(name_box, Qt::Key_Return);
    });
  }

  // Imports `bytes` through the dialog and waits for the import to end.
  std::string Import(const char* name, const std::string& bytes) {
    const std::string path = Input(name, bytes);
    const int before = captions_->count();
    Choose(path);
    WaitForCaptions(before + 2);
    return path;
  }

  void WaitForCaptions(int count) {
    QTRY_VERIFY_WITH_TIMEOUT(captions_->count() >= count, 20000);
    QCOMPARE(captions_->count(), count);
  }

  void ExpectResults(const ResultTexts& expected, const QString& folder = {}) {
    const ResultTexts got =
        ReadResults((folder.isEmpty() ? results_->path() : folder).toStdString());
    QCOMPARE(Bytes(got.distinct), Bytes(expected.distinct));
    QCOMPARE(Bytes(got.again), Bytes(expected.again));
    QCOMPARE(Bytes(got.once), Bytes(expected.once));
  }

  // Opens the context menu with `open` and gives the texts of its actions.
  QStringList MenuTexts(std::function<void()> open) {
    QStringList texts;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr || !texts.isEmpty()) return;
      for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) texts.append(action->text());
      }
      menu->close();
    });
    poll.start();
    open();
    return texts;
  }

 private slots:
  void initTestCase() { InitSharedState(); }

  void init() {
    results_ = std::make_unique<QTemporaryDir>();
    inputs_ = std::make_unique<QTemporaryDir>();
    QVERIFY(results_->isValid() && inputs_->isValid());
    RememberResultFolder(results_->path().toStdString());
    ReplaceImportedText(ByteBuffer());
    notices_.clear();
    notice_titles_.clear();
    window_ = std::make_unique<MainWindow>();
    window_->SetNoticeHook([this](const QString& title, const QString& text) {
      notice_titles_.append(title);
      notices_.append(text);
    });
    window_->show();
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    captions_ = std::make_unique<QSignalSpy>(window_->StatusLabel(), &CaptionLabel::captionSet);
  }

  void cleanup() {
    captions_.reset();
    window_.reset();  // deleting does not close: the program would end
  }

  void controls_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    const QString window = QStringLiteral("MainWindow");
    const QString group = QStringLiteral("分组框1");
    QTest::newRow("MainWindow") << "QWidget" << QString() << QRect(50, 50, 314, 187)
                                << "Quillmere - Quillmere project";
    QTest::newRow("分组框1") << "QGroupBox" << window << QRect(5, 4, 296, 68) << "导入文本";
    QTest::newRow("编辑框4") << "QLineEdit" << group << QRect(4, 18, 252, 24) << "";
    QTest::newRow("按钮1") << "QPushButton" << group << QRect(261, 16, 32, 24) << "...";
    QTest::newRow("标签1") << "QLabel" << group << QRect(10, 48, 147, 11) << "操作状态：";
    QTest::newRow("按钮3") << "QPushButton" << window << QRect(7, 73, 65, 24) << "开始";
    QTest::newRow("超级链接框1") << "QLabel" << window << QRect(143, 73, 152, 24)
                                 << "软件开发联系：Quillmere";
    QTest::newRow("标签2") << "QLabel" << window << QRect(7, 105, 296, 56)
                           << "功能：\n"
                              "导入格式txt文本。\n"
                              "Quillmere文本，保存Quillmere后和出现过重复文本。\n"
                              "适用处理10W以下的文本。数量太多可能耗费时间很长。";
    QTest::newRow("按钮2") << "QPushButton" << window << QRect(255, 209, 49, 23) << "区分";
  }

  void controls() {
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    const QString name = QString::fromUtf8(QTest::currentDataTag());
    QWidget* control =
        name == window_->objectName() ? window_.get() : window_->findChild<QWidget*>(name);
    QVERIFY2(control != nullptr, qPrintable(name));
    QVERIFY2(control->inherits(kind.toLatin1()), control->metaObject()->className());
    QCOMPARE(control->parentWidget() ? control->parentWidget()->objectName() : QString(), parent);
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(ShownText(control), text);
    QVERIFY(control->isVisible() && control->isEnabled());
  }

  // The program's own icon, drawn, on the window and (through the application) its dialogs.
  void windowHasTheProgramsIcon() {
    for (const QIcon& icon : {window_->windowIcon(), QApplication::windowIcon()}) {
      QVERIFY(!icon.isNull());
      const QImage image = icon.pixmap(48, 48).toImage();
      QVERIFY(!image.isNull());
      int opaque = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) == 255;
      }
      QVERIFY2(opaque > image.width() * image.height() / 4, qPrintable(QString::number(opaque)));
    }
  }

  void offWindowButtonIsOutOfView() {
    QVERIFY(!window_->rect().intersects(Control<QPushButton>("按钮2")->geometry()));
    QCOMPARE(window_->size(), window_->maximumSize());  // the window keeps its size
  }

  void openDialogIsQtsOwnInChineseWithTheTextFilter() {
    QFileDialog* dialog = Dialog();
    QCOMPARE(dialog->parentWidget(), Control<QGroupBox>("分组框1"));
    QVERIFY(!dialog->isVisible());
    QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
    // Text files first, and all files for names.csv or a .log.
    QCOMPARE(dialog->nameFilters(),
             (QStringList{QStringLiteral("文本文件 (*.txt)"), QStringLiteral("所有文件 (*)")}));
    QCOMPARE(dialog->selectedNameFilter(), QStringLiteral("文本文件 (*.txt)"));
    // Qt's own texts come in Chinese whatever the locale (the test runs in C).
    QStringList texts;
    Browse([&](QFileDialog* shown) {
      texts << shown->findChild<QLabel*>(QStringLiteral("lookInLabel"))->text();
      for (QAbstractButton* button : shown->findChild<QDialogButtonBox*>()->buttons()) {
        texts << button->text();
      }
      shown->reject();
    });
    QCOMPARE(texts.size(), 3);
    for (const QString& text : texts) {
      QVERIFY2(text.contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]"))),
               qPrintable(text));
    }
  }

  // Tab goes round the path box, "...", "开始" and the link, never to "区分".
  void tabChainLeavesOutTheOffWindowButton() {
    window_->PathBox()->setFocus();
    QStringList order;
    for (int i = 0; i < 5; ++i) {
      order << QApplication::focusWidget()->objectName();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(order, (QStringList{"编辑框4", "按钮1", "按钮3", "超级链接框1", "编辑框4"}));
    QCOMPARE(Control<QPushButton>("按钮2")->focusPolicy(), Qt::NoFocus);
  }

  void enterPressesTheFocusedButtonAndStartIsTheDefault() {
    QVERIFY(StartButton()->isDefault());
    auto* browse = Control<QPushButton>("按钮1");
    browse->setFocus();
    Browse([](QFileDialog* dialog) { dialog->reject(); },
           [browse] { QTest::keyClick(browse, Qt::Key_Return); });

    Import("a.txt", "a\r\nb\r\na\r\n");
    StartButton()->setFocus();
    QTest::keyClick(StartButton(), Qt::Key_Enter);
    WaitForCaptions(4);
    // With the focus on no control, Enter is "开始".
    if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
    QTest::keyClick(window_.get(), Qt::Key_Return);
    WaitForCaptions(6);
    QCOMPARE(Captions().mid(2), (QStringList{kRunning, kDone, kRunning, kDone}));
  }

  void focusIsClearlyVisible() {
    auto* start = StartButton();
    window_->PathBox()->setFocus();
    const QImage plain = start->grab().toImage();
    start->setFocus();
    const QImage focused = start->grab().toImage();
    // The whole edge turns the focus colour.
    const QColor focus(0x1a, 0x66, 0xd6);
    for (const QPoint& edge : {QPoint(0, start->height() / 2), QPoint(start->width() / 2, 0),
                               QPoint(start->width() - 1, start->height() / 2)}) {
      QCOMPARE(focused.pixelColor(edge), focus);
      QVERIFY(plain.pixelColor(edge) != focus);
    }
  }

  // The link, Enter or Space on it, and the menu's 帮助 show the help in the program's own
  // window: no browser, and no other program that opens HTML files, is asked.
  void helpOpensInTheProgramsOwnWindow() {
    Receiver receiver;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &receiver, "Open");
    QDesktopServices::setUrlHandler(QStringLiteral("qrc"), &receiver, "Open");
    auto* link = Control<QLabel>("超级链接框1");
    const auto help = [this] { return window_->findChild<QDialog*>(QStringLiteral("helpWindow")); };
    const std::vector<std::function<void()>> ways = {
        [&] { QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(20, link->height() / 2)); },
        [&] {
          link->setFocus();
          QTest::keyClick(link, Qt::Key_Return);
        },
        [&] {
          link->setFocus();
          QTest::keyClick(link, Qt::Key_Space);
        },
        [&] { MenuAction("help")->trigger(); }};
    int shown = 0;
    for (const auto& open : ways) {
      if (help() != nullptr) help()->close();
      open();
      shown += help() != nullptr && help()->isVisible();
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("qrc"));
    QVERIFY(receiver.opened.isEmpty());
    QCOMPARE(shown, 4);
    QCOMPARE(window_->findChildren<QDialog*>(QStringLiteral("helpWindow")).size(), 1);  // reused
    auto* browser = help()->findChild<QTextBrowser*>(QStringLiteral("helpBrowser"));
    QVERIFY(browser != nullptr);
    QCOMPARE(browser->source(), HelpPageUrl());
    QCOMPARE(browser->documentTitle(), QStringLiteral("Quillmere 帮助"));
    QVERIFY(browser->toPlainText().contains(QStringLiteral("过滤重复.txt")));
    QVERIFY(notices_.isEmpty());
  }

  void contextMenuByMouseAndMenuKey() {
    const QStringList items{"打开结果文件夹", "更改结果文件夹…", "恢复默认结果文件夹", "帮助",
                            "关于"};
    auto* description = Control<QLabel>("标签2");
    QCOMPARE(MenuTexts([&] {
               QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                       description->mapToGlobal(QPoint(5, 5)));
               QApplication::sendEvent(description, &event);
             }),
             items);
    // The Menu key, as the X platform delivers it to the focused control.
    StartButton()->setFocus();
    QCOMPARE(MenuTexts([&] {
               QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                       StartButton()->mapToGlobal(QPoint(5, 5)));
               QApplication::sendEvent(StartButton(), &event);
             }),
             items);
    // The menu adds no control to the window.
    QStringList shown;
    for (QWidget* child : window_->findChildren<QWidget*>()) {
      if (child->isVisible() && !child->isWindow()) shown << child->objectName();
    }
    shown.sort();
    QCOMPARE(shown, (QStringList{"分组框1", "按钮1", "按钮2", "按钮3", "标签1", "标签2", "编辑框4",
                                 "超级链接框1"}));
  }

  void aboutShowsVersionAndLicence() {
    MenuAction("about")->trigger();
    QCOMPARE(notices_.size(), 1);
    QVERIFY(notices_[0].contains(QStringLiteral("Quillmere " QUILLMERE_VERSION)));
    QVERIFY(notices_[0].contains(QStringLiteral("MIT")));
  }

  // A chosen folder is remembered (a new window writes there) and opened by the menu, created
  // if need be.
  void chosenResultFolderIsRememberedAndOpened() {
    QTemporaryDir chosen_parent;
    const QString chosen = chosen_parent.filePath(QStringLiteral("结果"));
    QString offered;
    window_->SetFolderChooser([&](const QString& current) {
      offered = current;
      return chosen;
    });
    MenuAction("changeResultFolder")->trigger();
    QCOMPARE(offered, results_->path());
    QCOMPARE(Q(ChosenResultFolder()), chosen);
    QVERIFY(window_->StatusLabel()->toolTip().contains(chosen));

    QVERIFY(QFileInfo(chosen).isDir());  // made when chosen
    const FakeOpener opener(0);
    MenuAction("openResultFolder")->trigger();
    QTRY_COMPARE(opener.Opened(), chosen);
    // A failure would be reported as the opener ends, and the window then lets it go.
    QTRY_VERIFY(window_->findChildren<QProcess*>().isEmpty());
    QVERIFY(notices_.isEmpty());

    cleanup();
    init();
    RememberResultFolder(chosen.toStdString());  // init() chose its own; put it back
    window_->SetFolderChooser([](const QString&) { return QString(); });
    MenuAction("changeResultFolder")->trigger();  // cancelled: nothing changes
    Import("a.txt", "x\r\ny\r\nx\r\n");
    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(4);
    ExpectResults({"x\r\ny\r\n", "x\r\n", "y\r\n"}, chosen);
    const QString tip = window_->StatusLabel()->toolTip();
    QVERIFY2(tip.contains(QStringLiteral("结果文件夹：") + chosen), qPrintable(tip));
    QVERIFY2(tip.contains(
                 QStringLiteral("读入 3 行，不同的行 2 行：出现过重复 1 行，未出现过重复 1 行")),
             qPrintable(tip));
  }

  // A folder that cannot take the result files is refused when it is chosen, saying why and
  // naming it; the choice before it stays. 恢复默认结果文件夹 forgets any choice.
  void unusableResultFolderIsRefusedAndTheDefaultRestored() {
    const std::string blocker = Input("not-a-folder", "");
    const QString under_a_file = Q(blocker) + QStringLiteral("/结果");
    window_->SetFolderChooser([&](const QString&) { return under_a_file; });
    MenuAction("changeResultFolder")->trigger();
    QCOMPARE(Q(ChosenResultFolder()), results_->path());
    QCOMPARE(notice_titles_, QStringList{QStringLiteral("更改结果文件夹")});
    QCOMPARE(notices_, QStringList{QStringLiteral("不能把结果文件写到这个文件夹：") + under_a_file +
                                   QStringLiteral("\n原因：路径中有一段不是文件夹")});

    // A folder this user may not write (as root: as nobody, who may not write root's).
    QTemporaryDir root_only;
    chmod(root_only.path().toLocal8Bit().constData(), 0755);
    if (geteuid() == 0) {
      const pid_t child = fork();
      if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(PrepareFolder(root_only.path().toStdString()) == EACCES ? 0 : 1);
      }
      int status = 0;
      QCOMPARE(waitpid(child, &status, 0), child);
      QVERIFY(WIFEXITED(status));
      QCOMPARE(WEXITSTATUS(status), 0);
    } else {
      chmod(root_only.path().toLocal8Bit().constData(), 0555);
      QCOMPARE(PrepareFolder(root_only.path().toStdString()), EACCES);
    }
    QCOMPARE(PrepareFolder(results_->path().toStdString()), 0);

    MenuAction("restoreResultFolder")->trigger();
    QCOMPARE(ChosenResultFolder(), std::string());
    QCOMPARE(CurrentResultFolder(), ResultFolderFor(RunDirectory(), "", PersonalResultFolder()));
    QVERIFY(window_->StatusLabel()->toolTip().contains(Q(CurrentResultFolder())));
  }

  // 打开结果文件夹 watches the opener to its end: when it fails (no file manager), a message
  // names the folder, in text that can be copied.
  void failedFolderOpenerIsReportedWithTheFolder_data() {
    QTest::addColumn<bool>("missing");
    QTest::newRow("opener fails") << false;
    QTest::newRow("no opener at all") << true;
  }

  void failedFolderOpenerIsReportedWithTheFolder() {
    QFETCH(bool, missing);
    const FakeOpener opener(3, missing);
    window_->SetNoticeHook(nullptr);  // the real message box
    MenuAction("openResultFolder")->trigger();
    QMessageBox* box = nullptr;
    QTRY_VERIFY((box = window_->findChild<QMessageBox*>()) != nullptr);
    QCOMPARE(box->windowTitle(), QStringLiteral("打开结果文件夹"));
    QVERIFY2(box->text().endsWith(QStringLiteral("结果文件夹是：\n") + results_->path()),
             qPrintable(box->text()));
    QVERIFY(box->textInteractionFlags() & Qt::TextSelectableByMouse);
    if (!missing) QCOMPARE(opener.Opened(), results_->path());
    box->close();
  }

  // Without a choice: beside the program when that is a folder of its own it can write, else
  // the user's own folder.
  void resultFolderFallsBackToTheUsersOwn() {
    const std::string personal = PersonalResultFolder();
    QCOMPARE(Q(personal), QDir::home().filePath(QStringLiteral("Documents/Quillmere")));
    QTemporaryDir root;
    const std::string portable = root.filePath(QStringLiteral("portable")).toStdString();
    const std::string installed_bin = root.filePath(QStringLiteral("tree/bin")).toStdString();
    std::filesystem::create_directories(portable);
    std::filesystem::create_directories(installed_bin);
    std::filesystem::create_directories(
        root.filePath(QStringLiteral("tree/share/quillmere")).toStdString());

    QCOMPARE(ResultFolderFor(portable, "", personal), portable);
    QCOMPARE(ResultFolderFor(installed_bin, "", personal), personal);
    QCOMPARE(ResultFolderFor(installed_bin, "/chosen", personal), std::string("/chosen"));
    QCOMPARE(ResultFolderFor(portable + "/missing", "", personal), personal);

    // A folder this user cannot write. Root writes anywhere, so root asks as nobody.
    if (geteuid() == 0) {
      chmod(root.path().toLocal8Bit().constData(), 0755);
      const pid_t child = fork();
      if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(ResultFolderFor(portable, "", personal) == personal && !CanWriteIn(portable) ? 0 : 1);
      }
      int status = 0;
      QCOMPARE(waitpid(child, &status, 0), child);
      QVERIFY(WIFEXITED(status));
      QCOMPARE(WEXITSTATUS(status), 0);
    } else {
      chmod(portable.c_str(), 0555);
      QCOMPARE(ResultFolderFor(portable, "", personal), personal);
    }
  }

  void importThenStart_data() {
    QTest::addColumn<QByteArray>("content");
    const std::string mixed = MixedText();
    QTest::newRow("mixed") << Bytes(mixed);
    QTest::newRow("empty file") << QByteArray();
  }

  void importThenStart() {
    QFETCH(QByteArray, content);
    const std::string text = content.toStdString();
    const std::string path = Import("样本.txt", text);
    QCOMPARE(window_->PathBox()->text(), QString::fromStdString(path));
    QCOMPARE(Bytes(std::string(ImportedText()->view())), content);
    QCOMPARE(Captions(), (QStringList{kImporting, kImported}));

    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(4);
    QCOMPARE(Captions(), (QStringList{kImporting, kImported, kRunning, kDone}));
    ExpectResults(LiteralRun(text, SeparatorFor(text, Newline::kAuto)));
    QVERIFY(notices_.isEmpty());
  }

  // A text with no CR LF at all is split at LF, and its records end in LF; one CR LF anywhere
  // keeps the CR LF split, byte for byte as before.
  void lfFilesAreSplitAtLf() {
    Import("lf.txt", "a\nbc\na\nb\n\nd");
    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(4);
    // "b" first occurs inside "bc", and again as a line of its own.
    ExpectResults({"a\nbc\nb\nd\n", "a\nb\n", "bc\nd\n"});

    init();
    Import("mixed.txt", "a\nb\r\na\nb\r\n");
    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(4);
    ExpectResults({"a\nb\r\n", "a\nb\r\n", ""});
  }

  // A file a Windows editor saved as "Unicode" (UTF-16) comes out in UTF-16; one that is not
  // valid UTF-16 is refused, saying where.
  void utf16FilesAreDeduplicatedAsTheirText() {
    const std::u16string text = u"苹果\r\n香蕉\r\n苹果\r\n果";
    Import("unicode.txt", Utf16File(text, true));
    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(4);
    QCOMPARE(Captions(), (QStringList{kImporting, kImported, kRunning, kDone}));
    ExpectResults(Utf16LiteralRun(text, true));

    Import("broken.txt", Utf16File(u"ab", false) + "\xdc");
    const QString failed = QStringLiteral(
        "操作状态：导入失败：不是有效的 UTF-16 文本：最后一个字节（第 7 字节）是半个编码单元");
    QCOMPARE(Captions().last(), failed);
    QCOMPARE(ImportedText()->size(), size_t{0});
  }

  // The read happens on a worker while the window goes on answering; "开始" pressed meanwhile
  // runs on the text once it is in.
  void importReadsOnAWorker() {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::thread::id> reader_thread;
    window_->SetImportReader([&, released](const std::string& path) {
      reader_thread.set_value(std::this_thread::get_id());
      released.wait();
      return LoadImportedText(path);
    });
    const std::string text = "x\r\ny\r\nx\r\n";
    const std::string path = Input("slow.txt", text);
    window_->PathBox()->setFocus();
    window_->PathBox()->setText(Q(path));
    QTest::keyClick(window_->PathBox(), Qt::Key_Return);  // Enter imports the typed path
    WaitForCaptions(1);
    QCOMPARE(Captions(), QStringList{kImporting});
    QVERIFY(window_->Importing());
    QVERIFY(reader_thread.get_future().get() != std::this_thread::get_id());

    QTest::mouseClick(StartButton(), Qt::LeftButton);  // answered at once, run held back
    QCoreApplication::processEvents();
    QCOMPARE(captions_->count(), 1);
    release.set_value();
    WaitForCaptions(4);
    QCOMPARE(Captions(), (QStringList{kImporting, kImported, kRunning, kDone}));
    ExpectResults({"x\r\ny\r\n", "x\r\n", "y\r\n"});
  }

  void typedPathIsImported_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    const QString home = QDir::homePath();
    QTest::newRow("home") << "~/typed.txt" << home + "/typed.txt";
    QTest::newRow("file URL") << "file://" + home + "/typed.txt" << home + "/typed.txt";
  }

  void typedPathIsImported() {
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    WriteFile(QDir::home().filePath(QStringLiteral("typed.txt")).toStdString(), "t\r\n");
    window_->PathBox()->setFocus();
    QTest::keyClicks(window_->PathBox(), typed);
    QTest::keyClick(window_->PathBox(), Qt::Key_Return);
    WaitForCaptions(2);
    QCOMPARE(Captions(), (QStringList{kImporting, kImported}));
    QCOMPARE(window_->PathBox()->text(), shown);
    QCOMPARE(ImportedText()->view(), std::string_view("t\r\n"));
  }

  void droppedFileIsImported() {
    const std::string path = Input("dropped.txt", "d\r\nd\r\n");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(Q(path))});
    // Dropped on the path box, it is still the window's drop, not text for the box.
    QWidget* target = window_->PathBox();
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(target, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(target, &drop);
    QVERIFY(drop.isAccepted());
    WaitForCaptions(2);
    QCOMPARE(Captions(), (QStringList{kImporting, kImported}));
    QCOMPARE(window_->PathBox()->text(), Q(path));
    QCOMPARE(ImportedText()->view(), std::string_view("d\r\nd\r\n"));

    QMimeData two;  // one file at a time
    two.setUrls({QUrl::fromLocalFile(Q(path)), QUrl::fromLocalFile(Q(path))});
    QDragEnterEvent enter_two(QPoint(5, 5), Qt::CopyAction, &two, Qt::LeftButton, {});
    QApplication::sendEvent(window_.get(), &enter_two);
    QVERIFY(!enter_two.isAccepted());
  }

  // Cancelling keeps the text, the path and the status of the last import.
  void cancelKeepsThePreviousImport() {
    const std::string path = Import("a.txt", "a\r\nb\r\na\r\n");
    Browse([](QFileDialog* dialog) { dialog->reject(); });
    QCOMPARE(window_->PathBox()->text(), QString::fromStdString(path));
    QCOMPARE(ImportedText()->view(), std::string_view("a\r\nb\r\na\r\n"));
    QCOMPARE(window_->StatusLabel()->text(), kImported);
    QCOMPARE(captions_->count(), 2);

    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(4);
    QCOMPARE(Captions().mid(2), (QStringList{kRunning, kDone}));
    ExpectResults({"a\r\nb\r\n", "a\r\n", "b\r\n"});
  }

  // "开始" with nothing imported, or after a failed import, says so and writes nothing.
  void startWithNothingImportedSaysSo() {
    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(1);
    QCOMPARE(Captions(), QStringList{kNothingImported});
    // The box gives what failed as its title and the reason alone as its text.
    QCOMPARE(notice_titles_, QStringList{QStringLiteral("处理失败")});
    QCOMPARE(notices_, QStringList{QStringLiteral("没有导入文本")});
    QVERIFY(QDir(results_->path()).isEmpty());
  }

  void unreadableFileIsReportedInChinese_data() {
    QTest::addColumn<bool>("pipe");
    QTest::addColumn<QString>("reason");
    QTest::newRow("gone between choice and read") << false << "文件或文件夹不存在";
    QTest::newRow("named pipe") << true << "不是普通文件";
  }

  void unreadableFileIsReportedInChinese() {
    QFETCH(bool, pipe);
    QFETCH(QString, reason);
    Import("a.txt", "a\r\nb\r\n");
    const std::string path = inputs_->filePath(QStringLiteral("chosen.txt")).toStdString();
    QMetaObject::Connection removal;
    if (pipe) {
      QCOMPARE(mkfifo(path.c_str(), 0644), 0);  // nobody writes: reading must not wait
    } else {
      WriteFile(path, "x\r\n");
      removal = connect(Dialog(), &QFileDialog::fileSelected, this,
                        [&] { std::filesystem::remove(path); });
    }
    Choose(path);
    disconnect(removal);
    WaitForCaptions(4);
    const QString failed = QStringLiteral("操作状态：导入失败：") + reason;
    QCOMPARE(Captions().mid(2), (QStringList{kImporting, failed}));
    QCOMPARE(window_->PathBox()->text(), QString::fromStdString(path));
    QCOMPARE(ImportedText()->size(), size_t{0});
    QCOMPARE(window_->StatusLabel()->toolTip(), failed);
    QCOMPARE(notice_titles_, QStringList{QStringLiteral("导入失败")});
    QCOMPARE(notices_, QStringList{reason});

    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(5);
    QCOMPARE(Captions().last(), kNothingImported);
  }

  // A run that cannot write its files: the reason in Chinese, naming the folder and the files,
  // cut with "…" on the label, whole in the tooltip and the message box.
  void runFailureIsShownWholeOutsideTheLabel() {
    const std::string blocker = inputs_->filePath(QStringLiteral("not-a-folder")).toStdString();
    WriteFile(blocker, "");
    RememberResultFolder(blocker + "/results");
    Import("a.txt", "a\r\n");
    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(4);
    const QString failed = Captions().last();
    const QString reason =
        QStringLiteral("结果文件夹 ") + Q(blocker) + QStringLiteral("/results：");
    QVERIFY2(failed.startsWith(QStringLiteral("操作状态：处理失败：") + reason),
             qPrintable(failed));
    QVERIFY2(failed.contains(
                 QRegularExpression(QStringLiteral("：\\S+\\.txt：路径中有一段不是文件夹$"))),
             qPrintable(failed));
    QCOMPARE(notices_, QStringList{failed.mid(QStringLiteral("操作状态：处理失败：").size())});
    CaptionLabel* label = window_->StatusLabel();
    QVERIFY(label->toolTip().startsWith(failed));
    const QString shown = label->ShownCaption();
    QVERIFY2(shown.endsWith(QStringLiteral("…")), qPrintable(shown));
    QVERIFY(failed.startsWith(shown.chopped(1)));
    QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width());
  }

  void failureReasonsInChinese_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("chinese");
    const QString run = QStringLiteral("操作状态：处理失败：");
    const QString import = QStringLiteral("操作状态：导入失败：");
    const QString file = QStringLiteral("出现过重复.txt：");
    const struct {
      int code;
      const char* chinese;
    } system[] = {{ENOENT, "文件或文件夹不存在"},
                  {EACCES, "没有访问权限"},
                  {EISDIR, "这是一个文件夹，不是文件"},
                  {ENOSPC, "磁盘空间不足"},
                  {EFBIG, "文件太大"},
                  {EROFS, "文件系统是只读的"},
                  {ENOTDIR, "路径中有一段不是文件夹"},
                  {EIO, "读写出错（输入/输出错误）"},
                  {ENOMEM, "内存不足"},
                  {EDQUOT, "超出磁盘配额"}};
    for (const auto& [code, chinese] : system) {
      const QString english = Q(SystemReason(code));
      QTest::newRow(qPrintable("import " + english))
          << import + english << import + QString::fromUtf8(chinese);
      QTest::newRow(qPrintable("run " + english))
          << run + file + english << run + file + QString::fromUtf8(chinese);
    }
    QTest::newRow("not a regular file") << import + "not a regular file" << import + "不是普通文件";
    QTest::newRow("too many lines") << run + "too many lines" << run + "行数太多";
    const QString memory = Q(DescribeZh(std::nullopt));
    QTest::newRow("memory, already Chinese") << run + memory << run + memory;
    QTest::newRow("unknown reason kept") << run + "something else" << run + "something else";
    QTest::newRow("not a failure") << kDone << kDone;
    QTest::newRow("file name with a colon")
        << run + "a：b.txt：" + Q(SystemReason(EACCES)) << run + "a：b.txt：没有访问权限";
    QTest::newRow("every file that failed")
        << run + "出现过重复.txt：" + Q(SystemReason(ENOSPC)) + "；过滤重复.txt：not a regular file"
        << run + "出现过重复.txt：磁盘空间不足；过滤重复.txt：不是普通文件";
  }

  void failureReasonsInChinese() {
    QFETCH(QString, caption);
    QFETCH(QString, chinese);
    QCOMPARE(Q(ChineseCaption(caption.toStdString())), chinese);
  }

  void progressShowsInTheTitleAndIsCleared() {
    window_->SetProgressDelay(std::chrono::milliseconds(0));
    QSignalSpy titles(window_.get(), &QWidget::windowTitleChanged);
    Import("long.txt", LongerText());
    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(4);
    QTRY_COMPARE(window_->windowTitle(), QStringLiteral("Quillmere - Quillmere project"));
    QVERIFY(titles.size() >= 2);
    const QRegularExpression percent(
        QStringLiteral("^\\[(\\d+)%\\] Quillmere - Quillmere project$"));
    int last = -1;
    for (int i = 0; i + 1 < titles.size(); ++i) {
      const auto match = percent.match(titles[i].at(0).toString());
      QVERIFY2(match.hasMatch(), qPrintable(titles[i].at(0).toString()));
      QVERIFY(match.captured(1).toInt() >= last && match.captured(1).toInt() <= 100);
      last = match.captured(1).toInt();
    }
    QCOMPARE(Captions().mid(2), (QStringList{kRunning, kDone}));  // the status texts as ever
  }

  // One gesture, one run: "开始" is disabled while its run goes on, so a double click (or
  // Enter pressed meanwhile) adds nothing. Pressed again after the run, it appends a second.
  void doubleClickGivesOneRunAndALaterPressAnother() {
    const std::string text = LongerText();
    Import("long.txt", text);
    {
      // The run waits at its first write until the gestures are over.
      std::vector<std::unique_lock<std::mutex>> writes;
      for (unsigned gate = 0; gate < kResultWriteGates; ++gate) {
        writes.emplace_back(ResultWriteGate(gate));
      }
      // A double click as the window system delivers it: press, release, double click, release.
      QTest::mouseClick(StartButton(), Qt::LeftButton);
      QTest::mouseDClick(StartButton(), Qt::LeftButton);
      QTest::mouseRelease(StartButton(), Qt::LeftButton);
      QVERIFY(!StartButton()->isEnabled());
      QVERIFY(!Control<QPushButton>("按钮2")->isEnabled());
      QTest::keyClick(window_.get(), Qt::Key_Return);
      QTest::mouseClick(Control<QPushButton>("按钮2"), Qt::LeftButton);
    }
    WaitForCaptions(4);
    QTRY_VERIFY(StartButton()->isEnabled());
    QVERIFY(Control<QPushButton>("按钮2")->isEnabled());
    QCOMPARE(Captions(), (QStringList{kImporting, kImported, kRunning, kDone}));
    const ResultTexts once = LiteralRun(text, SeparatorFor(text, Newline::kAuto));
    ExpectResults(once);

    QTest::mouseClick(StartButton(), Qt::LeftButton);
    WaitForCaptions(6);
    QTRY_VERIFY(StartButton()->isEnabled());
    ExpectResults({once.distinct + once.distinct, once.again + once.again, once.once + once.once});
  }

  void offWindowButtonRunsOnTheInterfaceThread() {
    const std::string text = MixedText();
    Import("mixed.txt", text);
    QTest::mouseClick(Control<QPushButton>("按钮2"), Qt::LeftButton);
    // The run is over when the click returns; its captions were queued meanwhile.
    ExpectResults(LiteralRun(text, SeparatorFor(text, Newline::kAuto)));
    QCOMPARE(captions_->count(), 2);
    WaitForCaptions(4);
    QCOMPARE(Captions(), (QStringList{kImporting, kImported, kRunning, kDone}));
  }
};

}  // namespace quillmere::testing

// The program's own start-up (application object, Chinese translation), with the user's
// folders in a temporary home so that settings and results stay out of the real one.
int main(int argc, char** argv) {
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  qputenv("HOME", home.path().toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral(".config")).toLocal8Bit());
  qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral(".cache")).toLocal8Bit());
  qunsetenv("XDG_DOCUMENTS_DIR");
  quillmere::StartWindowRuntime();
  quillmere::testing::WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
