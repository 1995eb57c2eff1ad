#pragma once

#include <QString>

#include <vector>

#include "runner/format/Environment.h"

class QComboBox;
class QWidget;
class TForm1;

// Named sets of values (URL, user name, parameter defaults) the operator
// switches between with a small combo above the URL box's right end. Kept in
// the settings, never with a password:
//   environments/size, environments/N/name, environments/N/url,
//   environments/N/values (a list of "NAME=VALUE"), environment (the chosen
//   name; absent: none).
namespace console {

std::vector<runner::Environment> LoadEnvironments();
// Keeps `all`, each without a value whose name reads like a password.
void SaveEnvironments(const std::vector<runner::Environment>& all);
QString LoadChosenEnvironment();
void SaveChosenEnvironment(const QString& name);
// `e` without the values an environment never keeps (password-like names,
// names that are not names, line ends).
runner::Environment WithoutPasswords(runner::Environment e);

// The combo, its entries and what choosing one does: the URL box and the
// user name take the environment's values; grid values that name one of its
// values ($NAME) are filled at Execute.
void AddEnvironmentBox(TForm1& form);
// Fills the entries again from the settings, choosing `chosen` if there.
void RefreshEnvironmentBox(TForm1& form, const QString& chosen);
// Makes the environment of that name the form's (none when empty or
// unknown) and puts its values in place.
void ChooseEnvironment(TForm1& form, const QString& name);
// The dialog that manages the environments; true when saved.
bool EditEnvironments(TForm1& form);

}  // namespace console
