// The help page, shown in a window of the program's own: the page needs no web browser, and no
// other program that happens to open HTML files is started for it.
#pragma once

#include <QDialog>
#include <QUrl>

class QTextBrowser;

namespace quillmere {

// The installed page (share/quillmere/help/index.html beside the program's bin folder), else
// the copy built into the program.
QUrl HelpPageUrl();

// A window that shows the help page; links that leave the page go to the user's browser.
class HelpWindow : public QDialog {
  Q_OBJECT

 public:
  explicit HelpWindow(QWidget* parent = nullptr);
  QTextBrowser* Browser() const { return browser_; }

 private:
  QTextBrowser* browser_;
};

}  // namespace quillmere
