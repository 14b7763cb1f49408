// Window services on Qt Widgets: the application object, control properties, the open-file
// dialog, showing the main window, the message loop, and the status line's way to a label.
// Everything here runs on the interface thread, except what the status sink hands over.
#pragma once

#include <string>
#include <string_view>

class QFileDialog;
class QLabel;
class QObject;
class QWidget;

namespace quillmere {

// Creates the application object (once) if there is none yet. The process's command line is
// not handed to Qt: the program takes none.
void StartWindowRuntime();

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

// From now on, captions set through SetStatusCaption (on any thread) reach `label` on the
// interface thread, in the order they were set. Captions arriving after `label` is gone are
// dropped.
void ConnectStatusLine(QLabel* label);

}  // namespace quillmere
