#include "ReplyMemo.h"

TReplyMemo::TReplyMemo(QWidget* parent) : QPlainTextEdit(parent) {
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void TReplyMemo::SetText(const std::string& text) {
  setPlainText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
}

std::string TReplyMemo::Text() const { return toPlainText().toLocal8Bit().toStdString(); }
