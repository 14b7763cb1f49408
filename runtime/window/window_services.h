// Window services on Qt Widgets: the application object, control properties, the open-file
// dialog, showing the main window, the message loop, and the status line's way to a label.
// Everything here runs on the interface thread, except what the status sink hands over.
#pragma once

#include <QPointer>
#include <functional>
#include <string>
#include <string_view>

class QFileDialog;
class QObject;
class QString;
class QWidget;

namespace quillmere {

// Creates the application object (once) if there is none yet, names the program for its
// settings and loads Qt's own Simplified Chinese texts. The process's command line is not
// handed to Qt: the program reads its own.
void StartWindowRuntime();

// Installs Qt's Simplified Chinese translation (dialogs, message boxes, context menus),
// whatever the locale says. False when the translation is not installed.
bool LoadQtChinese();

enum class Property {
  kCaption,   // a label's or button's text, a window's title
  kContent,   // a single-line edit box's text
  kFileName,  // an open-file dialog's chosen file (full path)
};

// Values are byte strings (UTF-8, the system's code page); paths pass unchanged.
std::string GetProperty(const QObject* control, Property property);
void SetProperty(QObject* control, Property property, std::string_view value);

// Shows `dialog` modally. True when the user chose a file; its full path is then the dialog's
// kFileName.
bool ShowOpenDialog(QFileDialog* dialog);

void ShowMainWindow(QWidget* window);

// Runs the interface message loop until it is told to quit; gives its result.
int MessageLoop();

// Runs `task` on the interface thread, after everything posted before it. Callable from any
// thread; `task` is dropped if `context` is gone by then. Make the guard on the interface
// thread, where `context` lives, and hand copies of it to the workers.
void PostToInterface(const QPointer<QObject>& context, std::function<void()> task);

// From now on, captions set through SetStatusCaption (on any thread) reach `show` on the
// interface thread, in the order they were set. Captions arriving after `context` is gone
// are dropped.
void ConnectStatusLine(QObject* context, std::function<void(const QString& caption)> show);

}  // namespace quillmere
