#include "runtime/window/window_services.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QStringList>
#include <QTranslator>

#include "runtime/status_line.h"
#include "runtime/window/caption_label.h"

namespace quillmere {
namespace {

QString ToQString(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string ToBytes(const QString& text) { return text.toUtf8().toStdString(); }

void SetCaption(QObject* control, const QString& caption) {
  if (auto* status = qobject_cast<CaptionLabel*>(control)) {
    status->SetCaption(caption);
  } else if (auto* label = qobject_cast<QLabel*>(control)) {
    label->setText(caption);
  } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    button->setText(caption);
  } else if (auto* widget = qobject_cast<QWidget*>(control)) {
    widget->setWindowTitle(caption);
  }
}

}  // namespace

void StartWindowRuntime() {
  if (QCoreApplication::instance() != nullptr) return;
  // Qt keeps references to these for the application's lifetime.
  static int argc = 1;
  static char name[] = "quillmere";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
  QCoreApplication::setOrganizationName(QStringLiteral("Quillmere"));
  QCoreApplication::setApplicationName(QStringLiteral("quillmere"));
  QGuiApplication::setDesktopFileName(QStringLiteral("org.quillmere.Quillmere"));
  LoadQtChinese();
}

bool LoadQtChinese() {
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  QLocale::setDefault(chinese);
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

std::string GetProperty(const QObject* control, Property property) {
  switch (property) {
    case Property::kCaption:
      if (auto* label = qobject_cast<const QLabel*>(control)) return ToBytes(label->text());
      if (auto* button = qobject_cast<const QAbstractButton*>(control)) {
        return ToBytes(button->text());
      }
      if (auto* widget = qobject_cast<const QWidget*>(control)) {
        return ToBytes(widget->windowTitle());
      }
      break;
    case Property::kContent:
      if (auto* edit = qobject_cast<const QLineEdit*>(control)) return ToBytes(edit->text());
      break;
    case Property::kFileName:
      if (auto* dialog = qobject_cast<const QFileDialog*>(control)) {
        const QStringList files = dialog->selectedFiles();
        return files.isEmpty() ? std::string() : ToBytes(files.first());
      }
      break;
  }
  return {};
}

void SetProperty(QObject* control, Property property, std::string_view value) {
  switch (property) {
    case Property::kCaption:
      SetCaption(control, ToQString(value));
      break;
    case Property::kContent:
      if (auto* edit = qobject_cast<QLineEdit*>(control)) edit->setText(ToQString(value));
      break;
    case Property::kFileName:
      if (auto* dialog = qobject_cast<QFileDialog*>(control)) dialog->selectFile(ToQString(value));
      break;
  }
}

bool ShowOpenDialog(QFileDialog* dialog) {
  const bool chosen = dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty();
  // Enter in the file name box accepts the dialog even while the box's completion list is
  // open, and Qt leaves that list on screen, holding the mouse, after the dialog is gone.
  for (QLineEdit* box : dialog->findChildren<QLineEdit*>()) {
    if (QCompleter* completer = box->completer(); completer && completer->popup()) {
      completer->popup()->hide();
    }
  }
  return chosen;
}

void ShowMainWindow(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

int MessageLoop() { return QApplication::exec(); }

void PostToInterface(const QPointer<QObject>& context, std::function<void()> task) {
  // The application object outlives every window, so posting to it is safe from any thread;
  // `context` is looked at only once the task has arrived, on the interface thread.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [target = context, task = std::move(task)] {
        if (target) task();
      },
      Qt::QueuedConnection);
}

void ConnectStatusLine(QObject* context, std::function<void(const QString& caption)> show) {
  // Widgets may only be touched on the interface thread, so every caption is posted there,
  // also when set on that thread: one queue keeps them in the order they were set.
  const QPointer<QObject> target(context);
  InstallStatusSink([target, show](const std::string& caption) {
    PostToInterface(target, [show, text = ToQString(caption)] { show(text); });
  });
}

}  // namespace quillmere
