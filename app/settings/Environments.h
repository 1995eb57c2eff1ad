#pragma once

#include <QObject>
#include <QRect>
#include <QString>

#include <functional>

#include <utility>
#include <vector>

#include "runner/format/Environment.h"

class QComboBox;
class QWidget;
class TForm1;

// Named sets of values (URL, user name, parameter defaults) the operator
// switches between with a small combo above the URL box's right end. Kept in
// the settings, never with a password:
//   environments/size, environments/N/name, environments/N/url,
//   environments/N/values (a list of "NAME=VALUE"), environments/N/tls/...
//   (cacert, capath, nosystemca, cert, key, pin, min, ciphers: paths and
//   names, never a passphrase), environment (the chosen name; absent: none).
namespace console {

std::vector<runner::Environment> LoadEnvironments();
// The TLS settings' paths and names by their settings key.
std::vector<std::pair<QString, std::string*>> TlsFields(qor::TlsSettings& tls);
// Keeps `all`, each without a value whose name reads like a password.
void SaveEnvironments(const std::vector<runner::Environment>& all);
QString LoadChosenEnvironment();
void SaveChosenEnvironment(const QString& name);
// `e` without the values an environment never keeps (password-like names,
// names that are not names, line ends).
runner::Environment WithoutPasswords(runner::Environment e);

// The combo above the URL box's right end: a component the form owns. It
// holds its widget and slot and touches the form only through what it is
// given: where it sits, `use` (told the environment chosen, or none: the form
// puts its URL and user name in place; grid values that name one of its
// values, $NAME, are filled at Execute) and `edit` (the environments dialog).
class EnvironmentChooser final : public QObject {
 public:
  using Use = std::function<void(const runner::Environment&)>;
  EnvironmentChooser(QWidget* parent, const QRect& place, Use use, std::function<void()> edit);
  QComboBox* Box() const { return box_; }
  // Fills the entries again from the settings, choosing `chosen` if there.
  void Refresh(const QString& chosen);
  // Makes the environment of that name the one in use (none when empty or
  // unknown), keeps the choice, and tells `use`.
  void Choose(const QString& name);

 private:
  QComboBox* box_ = nullptr;
  Use use_;
  std::function<void()> edit_;
};

// The form's chooser, for its callers: Refresh and Choose.
void RefreshEnvironmentBox(TForm1& form, const QString& chosen);
void ChooseEnvironment(TForm1& form, const QString& name);
// The TLS of the form's calls: the environment's, with the passphrase or
// PIN its certificate needs, asked for once (a password prompt) and kept in
// memory for the session. False (the reply line says why) when a call must
// not go: a faulty file, a wrong passphrase, or the prompt cancelled.
bool TlsForCall(TForm1& form, qor::TlsSettings& tls);
// The dialog that manages the environments; true when saved.
bool EditEnvironments(TForm1& form);

}  // namespace console
