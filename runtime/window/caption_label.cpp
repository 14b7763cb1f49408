/*
 * Stores the caption whole and shortens it only when it is asked for or painted, so the cut
 * follows the label's current width.
 */
#include "runtime/window/caption_label.h"

#include <QPainter>
#include <QStyle>

namespace quillmere {

void CaptionLabel::SetCaption(const QString& caption) {
  setText(caption);
  setToolTip(caption);
  emit captionSet(caption);
}

QString CaptionLabel::ShownCaption() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void CaptionLabel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  // Left and right alignment swap here when the layout runs right to left.
  style()->drawItemText(&painter, contentsRect(),
                        QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), ShownCaption(), foregroundRole());
}

}  // namespace quillmere
