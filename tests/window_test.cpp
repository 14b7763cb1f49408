// The main window in-process: its controls, the import through the real open-file dialog, and
// runs started by the buttons, with the status captions in order and the result files
// compared byte for byte with the literal run.
#include <sys/stat.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/run.h"
#include "core/shared_state.h"
#include "runtime/byte_buffer.h"
#include "runtime/files.h"
#include "runtime/window/caption_label.h"
#include "tests/literal_run.h"
#include "tests/test_support.h"
#include "ui/main_window.h"

namespace quillmere::testing {
namespace {

const QString kImported = QStringLiteral("操作状态：导入完毕");
const QString kRunning = QStringLiteral("操作状态：正在处理……");
const QString kDone = QStringLiteral("操作状态：处理完毕！");

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }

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

  template <typename T>
  T* Control(const char* name) {
    T* control = window_->findChild<T*>(QString::fromUtf8(name));
    if (control == nullptr) qFatal("no control %s", name);
    return control;
  }
  QFileDialog* Dialog() { return Control<QFileDialog>("通用对话框1"); }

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

  // Clicks "..." and, once the dialog is up and modal, lets `answer` deal with it.
  void Browse(std::function<void(QFileDialog*)> answer) {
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
    QTest::mouseClick(Control<QPushButton>("按钮1"), Qt::LeftButton);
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

  void WaitForCaptions(int count) {
    QTRY_VERIFY_WITH_TIMEOUT(captions_->count() >= count, 20000);
    QCOMPARE(captions_->count(), count);
  }

  void ExpectResults(const ResultTexts& expected) {
    const ResultTexts got = ReadResults(results_->path().toStdString());
    QCOMPARE(Bytes(got.distinct), Bytes(expected.distinct));
    QCOMPARE(Bytes(got.again), Bytes(expected.again));
    QCOMPARE(Bytes(got.once), Bytes(expected.once));
  }

 private slots:
  void initTestCase() { InitSharedState(); }

  void init() {
    results_ = std::make_unique<QTemporaryDir>();
    inputs_ = std::make_unique<QTemporaryDir>();
    QVERIFY(results_->isValid() && inputs_->isValid());
    SetResultDirectory(results_->path().toStdString());
    ReplaceImportedText(ByteBuffer());
    window_ = std::make_unique<MainWindow>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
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

  void offWindowButtonIsOutOfView() {
    QVERIFY(!window_->rect().intersects(Control<QPushButton>("按钮2")->geometry()));
    QCOMPARE(window_->size(), window_->maximumSize());  // the window keeps its size
  }

  void openDialogIsQtsOwnWithTheTextFilter() {
    QFileDialog* dialog = Dialog();
    QCOMPARE(dialog->parentWidget(), Control<QGroupBox>("分组框1"));
    QVERIFY(!dialog->isVisible());
    QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
    QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("文本文件 (*.txt)")});
  }

  void linkOpensTheProjectAddress() {
    Receiver receiver;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &receiver, "Open");
    auto* link = Control<QLabel>("超级链接框1");
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(10, link->height() / 2));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(receiver.opened, QList<QUrl>{QUrl(QString::fromUtf8(kProjectAddress.data()))});
  }

  void importThenStart_data() {
    QTest::addColumn<QByteArray>("content");
    const std::string mixed = MixedText();
    QTest::newRow("mixed") << Bytes(mixed);
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("LF line ends only") << QByteArray("a\nb\na\n");
  }

  void importThenStart() {
    QFETCH(QByteArray, content);
    const std::string text = content.toStdString();
    const std::string path = Input("样本.txt", text);
    Choose(path);
    QCOMPARE(window_->PathBox()->text(), QString::fromStdString(path));
    QCOMPARE(Bytes(std::string(ImportedText()->view())), content);
    WaitForCaptions(1);
    QCOMPARE(Captions(), QStringList{kImported});

    // What is typed into the path box is never read: only the dialog's choice counts.
    QTest::keyClicks(window_->PathBox(), QStringLiteral("/nonexistent.txt"));
    QTest::mouseClick(Control<QPushButton>("按钮3"), Qt::LeftButton);
    WaitForCaptions(3);
    QCOMPARE(Captions(), (QStringList{kImported, kRunning, kDone}));
    ExpectResults(LiteralRun(text, SeparatorFor(text, Newline::kAuto)));
  }

  void cancelEmptiesTheImportButKeepsThePath() {
    const std::string path = Input("a.txt", "a\r\nb\r\na\r\n");
    Choose(path);
    Browse([](QFileDialog* dialog) { dialog->reject(); });
    QCOMPARE(window_->PathBox()->text(), QString::fromStdString(path));
    QCOMPARE(ImportedText()->size(), size_t{0});
    WaitForCaptions(2);
    QCOMPARE(Captions(), (QStringList{kImported, kImported}));

    // The run goes over the empty text and still reports both captions.
    QTest::mouseClick(Control<QPushButton>("按钮3"), Qt::LeftButton);
    WaitForCaptions(4);
    QCOMPARE(Captions().mid(2), (QStringList{kRunning, kDone}));
    ExpectResults({});
  }

  void unreadableFileIsReportedAsFailed_data() {
    QTest::addColumn<bool>("pipe");
    QTest::addColumn<int>("error");
    QTest::newRow("gone between choice and read") << false << ENOENT;
    QTest::newRow("named pipe") << true << EINVAL;
  }

  void unreadableFileIsReportedAsFailed() {
    QFETCH(bool, pipe);
    QFETCH(int, error);
    Choose(Input("a.txt", "a\r\nb\r\n"));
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
    QCOMPARE(window_->PathBox()->text(), QString::fromStdString(path));
    QCOMPARE(ImportedText()->size(), size_t{0});
    WaitForCaptions(2);
    QCOMPARE(Captions().at(1),
             QStringLiteral("操作状态：导入失败：") + QString::fromStdString(SystemReason(error)));
    QCOMPARE(window_->StatusLabel()->toolTip(), Captions().at(1));
  }

  void twoQuickPressesGiveTwoWholeRuns() {
    const std::string text = LongerText();
    Choose(Input("long.txt", text));
    auto* start = Control<QPushButton>("按钮3");
    QTest::mouseClick(start, Qt::LeftButton);
    QTest::mouseClick(start, Qt::LeftButton);
    WaitForCaptions(5);
    QCOMPARE(Captions(), (QStringList{kImported, kRunning, kDone, kRunning, kDone}));
    const ResultTexts once = LiteralRun(text, SeparatorFor(text, Newline::kAuto));
    ExpectResults({once.distinct + once.distinct, once.again + once.again, once.once + once.once});
  }

  void offWindowButtonRunsOnTheInterfaceThread() {
    const std::string text = MixedText();
    Choose(Input("mixed.txt", text));
    WaitForCaptions(1);
    QTest::mouseClick(Control<QPushButton>("按钮2"), Qt::LeftButton);
    // The run is over when the click returns; its captions were queued meanwhile.
    ExpectResults(LiteralRun(text, SeparatorFor(text, Newline::kAuto)));
    QCOMPARE(captions_->count(), 1);
    WaitForCaptions(3);
    QCOMPARE(Captions(), (QStringList{kImported, kRunning, kDone}));
  }
};

}  // namespace quillmere::testing

QTEST_MAIN(quillmere::testing::WindowTest)
#include "window_test.moc"
