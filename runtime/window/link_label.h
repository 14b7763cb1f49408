// A link that is one stop in the Tab chain: Enter or Space opens it, and the focus is drawn
// round the whole label. QLabel's own keyboard links take a second Tab to reach the link.
#pragma once

#include <QLabel>

class QKeyEvent;

namespace quillmere {

class LinkLabel : public QLabel {
  Q_OBJECT

 public:
  explicit LinkLabel(QWidget* parent = nullptr);

  // Shows `text` as one link to `href`; activating it emits linkActivated(href).
  void SetLink(const QString& text, const QString& href);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString href_;
};

}  // namespace quillmere
