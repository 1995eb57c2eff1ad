#pragma once

#include <QWidget>

#include "ExchangeLog.h"

class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace console {

// The exchanges of this run in a window of their own: one row per request
// with its state, and what the selected one sent and received.
class ExchangeWindow final : public QWidget {
  Q_OBJECT
 public:
  ExchangeWindow(console::ExchangeLog& log, QWidget* parent);

  // Brings the rows up to date with the log.
  void Refresh();

  QTableWidget* Table = nullptr;
  QPlainTextEdit* Details = nullptr;
  QPushButton* CancelButton = nullptr;
  QPushButton* CancelAllButton = nullptr;
  QPushButton* LimitsButton = nullptr;

 private:
  void ShowDetails();
  std::uint64_t SelectedSequence() const;
  console::ExchangeLog& log_;
};

}  // namespace console
