#include "app/form/TokenCaption.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QPainter>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>

namespace console {

namespace {
constexpr QStringView kPrefix = u"Token: ";
}

TTokenCaption::TTokenCaption(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  auto* copy = new QAction("Copy token", this);
  copy->setObjectName("copyToken");
  connect(copy, &QAction::triggered, this, [this] { QApplication::clipboard()->setText(Token()); });
  addAction(copy);
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

QString TTokenCaption::Token() const {
  const QString all = text();
  return all.startsWith(kPrefix) ? all.mid(kPrefix.size()) : all;
}

QString TTokenCaption::DisplayedText() const {
  // A token may hold line breaks; on one line they read as blanks.
  QString line = text();
  for (QChar& c : line)
    if (c == u'\r' || c == u'\n' || c == u'\t') c = u' ';
  return fontMetrics().elidedText(line, Qt::ElideRight, TextRect().width());
}

QRect TTokenCaption::TextRect() const {
  // A long token starts where "Token: " stands before any login, so that the
  // caption does not jump left when a token arrives; the text stays centred
  // in the room left the same on both sides.
  const QRect all = contentsRect();
  const int notSet = fontMetrics().horizontalAdvance(QStringLiteral("Token: Not Set"));
  // A little slack: eliding measures in fractions of a pixel.
  const int inset = std::clamp((all.width() - notSet) / 2 - 2, 0, all.width() / 4);
  return all.adjusted(inset, 0, -inset, 0);
}

bool TTokenCaption::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const QString token = Token();
    if (token.isEmpty())
      QToolTip::hideText();
    else  // a token that looks like markup is shown as it is, not rendered
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                         Qt::mightBeRichText(token) ? "<qt>" + token.toHtmlEscaped() + "</qt>" : token, this);
    return true;
  }
  return QLabel::event(event);
}

void TTokenCaption::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(TextRect(), static_cast<int>(alignment()), DisplayedText());
}

}  // namespace console
