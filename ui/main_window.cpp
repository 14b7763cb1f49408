#include "ui/main_window.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "core/run.h"
#include "runtime/window/caption_label.h"
#include "runtime/window/window_services.h"
#include "ui/import.h"
#include "ui/program.h"

namespace quillmere {
namespace {

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

template <typename Control>
Control* Place(Control* control, const char* name, int left, int top, int width, int height) {
  control->setObjectName(QString::fromUtf8(name));
  control->setGeometry(left, top, width, height);
  return control;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MainWindow"));
  setWindowTitle(Q(kWindowCaption));
  // The controls sit at fixed pixel positions, so the window keeps its size.
  setGeometry(50, 50, 314, 187);
  setFixedSize(314, 187);
  // Chinese is drawn with Simplified Chinese glyph forms whatever the locale says; Latin
  // letters keep a plainer face with tighter lines.
  QFont font;
  font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(12);
  setFont(font);

  import_group_ = Place(new QGroupBox(QStringLiteral("导入文本"), this), "分组框1", 5, 4, 296, 68);
  path_box_ = Place(new QLineEdit(import_group_), "编辑框4", 4, 18, 252, 24);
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
  open_dialog_->setNameFilter(Q(kDialogFilter));
  open_dialog_->setWindowTitle(QStringLiteral("导入文本"));

  start_button_ = Place(new QPushButton(QStringLiteral("开始"), this), "按钮3", 7, 73, 65, 24);

  const QUrl address(Q(kProjectAddress));
  link_ = Place(new QLabel(this), "超级链接框1", 143, 73, 152, 24);
  link_->setTextFormat(Qt::RichText);
  link_->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                     .arg(address.toString(QUrl::FullyEncoded), Q(kLinkText).toHtmlEscaped()));
  link_->setOpenExternalLinks(true);
  link_->setToolTip(address.toString());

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

  // Below the window's lower edge, out of view at this size, but bound all the same.
  direct_run_button_ =
      Place(new QPushButton(QStringLiteral("区分"), this), "按钮2", 255, 209, 49, 23);

  ConnectStatusLine(status_label_);

  connect(browse_button_, &QPushButton::clicked, this, [this] { ImportTextFile(*this); });
  connect(start_button_, &QPushButton::clicked, this, [] { StartRunInBackground(); });
  connect(direct_run_button_, &QPushButton::clicked, this, [] { RunDeduplication(); });
}

void MainWindow::closeEvent(QCloseEvent* /*event*/) { EndProgramOnClose(); }

}  // namespace quillmere
