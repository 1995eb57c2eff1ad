#pragma once

#include <QGroupBox>

namespace console {

// The query group box: its frame runs through the middle of its caption, as
// the laid-out form draws it. Qt's styles put the frame below the caption,
// where it crosses the "Function" label laid out 16 pixels from the top.
class TQueryBox final : public QGroupBox {
  Q_OBJECT
 public:
  using QGroupBox::QGroupBox;

  // Where the frame's top line lies.
  int FrameTop() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace console
