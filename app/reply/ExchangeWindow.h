#pragma once

#include <QWidget>

#include <functional>

#include "core/ExchangeLog.h"

class QCheckBox;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace console {

// The exchanges of this run in a window of their own: one row per request
// with its state, and what the selected one sent and received.
class ExchangeWindow final : public QWidget {
  Q_OBJECT
 public:
  using SendAgainHook = std::function<void(const core::ExchangeEntry&)>;
  // `sendAgain` sends an entry's request once more (none: no such button).
  ExchangeWindow(core::ExchangeLog& log, QWidget* parent, SendAgainHook sendAgain = nullptr);

  // Brings the rows up to date with the log.
  void Refresh();

  QTableWidget* Table = nullptr;
  QPlainTextEdit* Details = nullptr;
  QPushButton* CancelButton = nullptr;
  QPushButton* CancelAllButton = nullptr;
  QPushButton* LimitsButton = nullptr;
  QPushButton* SendAgainButton = nullptr;
  // Off: request and reply indented; on: as sent and received.
  QCheckBox* ExactText = nullptr;

 private:
  void ShowDetails();
  std::uint64_t SelectedSequence() const;
  core::ExchangeLog& log_;
  SendAgainHook sendAgain_;
};

}  // namespace console
