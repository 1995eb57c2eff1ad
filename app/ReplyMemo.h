#pragma once

#include <QPlainTextEdit>

#include <string>

// The reply memo: multi-line, editable, wrapping, vertical scroll bar.
class TReplyMemo final : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TReplyMemo(QWidget* parent = nullptr);
  void SetText(const std::string& text);
  std::string Text() const;
};
