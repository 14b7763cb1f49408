/*
 * Chooses the help page's address afresh for each window built and loads it into a text browser
 * that fills the dialog.
 */
#include "ui/help_page.h"

#include <QDir>
#include <QFile>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "runtime/files.h"

namespace quillmere {

QUrl HelpPageUrl() {
  const QDir program(QFile::decodeName(RunDirectory().c_str()));
  // cleanPath folds the ".." by text alone: a run directory of /opt/q/bin gives
  // /opt/q/share/quillmere/help/index.html.
  const QString installed =
      QDir::cleanPath(program.filePath(QStringLiteral("../share/quillmere/help/index.html")));
  if (QFile::exists(installed)) return QUrl::fromLocalFile(installed);
  return QUrl(QStringLiteral("qrc:/quillmere/help/index.html"));
}

HelpWindow::HelpWindow(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("helpWindow"));
  setWindowTitle(QStringLiteral("Quillmere 帮助"));
  browser_ = new QTextBrowser(this);
  browser_->setObjectName(QStringLiteral("helpBrowser"));
  browser_->setOpenExternalLinks(true);
  browser_->setSource(HelpPageUrl());
  auto* layout = new QVBoxLayout(this);
  // Zero margins let the browser reach the dialog's edges.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(browser_);
  resize(640, 560);
}

}  // namespace quillmere
