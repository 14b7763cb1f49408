// A label whose caption the program sets through SetProperty. QLabel has no change signal;
// this one says when a caption was set, so that what the status line showed can be followed.
// A caption too wide for the label is drawn cut at a whole character and ended with "…"; the
// label's text and tooltip keep it whole.
#pragma once

#include <QLabel>
#include <QString>

class QPaintEvent;

namespace quillmere {

class CaptionLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

  void SetCaption(const QString& caption);

  // The caption as drawn: whole, or elided to the label's width.
  QString ShownCaption() const;

 signals:
  // Emitted for every caption set, also when it equals the one shown.
  void captionSet(const QString& caption);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quillmere
