// A label whose caption the program sets through SetProperty. QLabel has no change signal;
// this one says when a caption was set, so that what the status line showed can be followed.
#pragma once

#include <QLabel>
#include <QString>

namespace quillmere {

class CaptionLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

  void SetCaption(const QString& caption) {
    setText(caption);
    // The label is narrow; a long caption (a failure's reason) can still be read in full.
    setToolTip(caption);
    emit captionSet(caption);
  }

 signals:
  // Emitted for every caption set, also when it equals the one shown.
  void captionSet(const QString& caption);
};

}  // namespace quillmere
