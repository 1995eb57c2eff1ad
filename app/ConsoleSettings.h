#pragma once

#include "ExchangeRecord.h"

class QSettings;
class QWidget;

// The console's settings live in the platform's place for them (QSettings),
// readable by the owner only, and never hold a password.
namespace console {

qor::ExchangeLimits LoadLimits();
void SaveLimits(const qor::ExchangeLimits& limits);

// Writes the settings out and leaves the file (and its folder) to the owner.
void SecureSettings(QSettings& settings);

// The time-outs dialog; true when the operator changed and saved them.
bool EditLimits(QWidget* parent);

}  // namespace console
