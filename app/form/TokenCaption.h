#pragma once

#include <QLabel>

namespace console {

// The token caption: its text stays "Token: " followed by the whole token, but
// it shows on one line with the token's start, elided at the end, so that a
// long token still reads as one. The tooltip shows the whole token and the
// context menu copies it.
class TTokenCaption final : public QLabel {
  Q_OBJECT
 public:
  explicit TTokenCaption(const QString& text, QWidget* parent = nullptr);

  // The text after "Token: ".
  QString Token() const;
  // What is drawn: one line, elided at the end to the label's width.
  QString DisplayedText() const;
  // Where the text is drawn, centred.
  QRect TextRect() const;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace console
