#pragma once

#include "ExchangeRecord.h"
#include "HistoryStore.h"

class QSettings;
class QWidget;

// The console's settings live in the platform's place for them (QSettings),
// readable by the owner only, and never hold a password.
namespace console {

qor::ExchangeLimits LoadLimits();
void SaveLimits(const qor::ExchangeLimits& limits);

struct HistorySettings {
  bool enabled = true;
  history::HistoryOptions options;
};
HistorySettings LoadHistorySettings();
void SaveHistorySettings(const HistorySettings& settings);

// Writes the settings out and leaves the file (and its folder) to the owner.
void SecureSettings(QSettings& settings);

// The settings dialog (time-outs, history); true when the operator saved it.
bool EditSettings(QWidget* parent);

}  // namespace console
