#pragma once

#include "service/ExchangeRecord.h"
#include "history/HistoryStore.h"

#include <QStringList>

class QSettings;
class QWidget;
class TForm1;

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

// The service URLs used last, newest first, at most kRecentUrls, each kept
// without the user name and password it may carry.
inline constexpr int kRecentUrls = 10;
QStringList LoadRecentUrls();
// Puts `url` first (once, without its user name and password) and gives the
// new list; an empty URL changes nothing.
QStringList RememberUrl(const QString& url);
// A URL without the user name and password of its authority.
QString WithoutUserInfo(const QString& url);

// The settings dialog (time-outs, history); true when the operator saved it.
bool EditSettings(QWidget* parent);

// The form as the user left it: URL, window geometry, splitter sizes and
// function, kept when the program ends and brought back at its next start.
// The program calls these around the form's life, never the form itself, so a
// form made by a test keeps its specified geometry.
void SaveFormState(const TForm1& form);
// Restores what SaveFormState kept; the URL only when `withUrl` (a URL given
// on the command line wins). True when a saved window geometry was applied.
bool RestoreFormState(TForm1& form, bool withUrl);
// The specified geometry (688 x 545) and splitter sizes again.
void ResetFormLayout(TForm1& form);

// A window of its own (history, exchanges, scenarios, comparison) opens where
// it was last closed, with its size, when that place is on a screen whole;
// otherwise centred on its owner's screen, made small enough to be seen
// whole. Its place is kept (by its object name) whenever it is hidden.
void KeepWindowPlace(QWidget* window);

}  // namespace console
