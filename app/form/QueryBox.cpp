#include "app/form/QueryBox.h"

#include <QStyleOptionGroupBox>
#include <QPainter>
#include <QStylePainter>

namespace console {

namespace {

QRect CaptionRect(const QGroupBox& box, const QStyleOptionGroupBox& option) {
  return box.style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, &box);
}

}  // namespace

int TQueryBox::FrameTop() const {
  QStyleOptionGroupBox option;
  initStyleOption(&option);
  return CaptionRect(*this, option).center().y();
}

void TQueryBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionGroupBox option;
  initStyleOption(&option);
  const QRect caption = CaptionRect(*this, option);
  // A plain etched line: the styles' own group box frames add room of their
  // own above the frame.
  const QRectF frame = QRectF(rect()).adjusted(0.5, caption.center().y() + 0.5, -0.5, -0.5);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.drawRoundedRect(frame, 3, 3);
  // The caption on the frame's line, with the background around it.
  painter.fillRect(caption.adjusted(-2, 0, 2, 0), palette().window());
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(caption, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, title());
}

}  // namespace console
