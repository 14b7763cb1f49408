/*
 * Keeps the address beside the rich text built from it, so a key press can emit the signal a mouse
 * click does.
 */
#include "runtime/window/link_label.h"

#include <QKeyEvent>

namespace quillmere {

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::RichText);
  setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  setFocusPolicy(Qt::StrongFocus);
}

void LinkLabel::SetLink(const QString& text, const QString& href) {
  href_ = href;
  // Two-argument arg() fills both places in one pass, so a "%2" inside the address stays literal.
  setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(href.toHtmlEscaped(), text.toHtmlEscaped()));
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      emit linkActivated(href_);
      return;
    default:
      QLabel::keyPressEvent(event);
  }
}

}  // namespace quillmere
