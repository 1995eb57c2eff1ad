/*
 * Keeps each function's grid values in QSettings as one flat list, name and value by turns, and
 * puts them back into a rebuilt grid by name. Secret rows are filtered both on saving and on
 * restoring, the second time against the token of the moment. The caller must remember the old
 * function's rows before it rebuilds the grid, and restore only afterwards.
 */
#include "app/form/GridMemory.h"

#include <QSettings>
#include <QStringList>

#include <map>

#include "core/ConsoleLogic.h"
#include "app/settings/ConsoleSettings.h"
#include "app/widgets/LocalText.h"
#include "common/StringManip.h"
#include "app/widgets/ValueListEditor.h"
#include "common/qorCommon.h"

namespace console {

namespace {

// Hex keeps a slash in a name from opening a settings subgroup: "Ab" becomes "grid/4162".
QString KeyOf(const std::string& function) { return "grid/" + FromLocal8(function).toUtf8().toHex(); }

bool Secret(const std::string& name, const std::string& value, const std::string& token) {
  const std::string lower = StringManip::LowerAscii(name);
  // While no token is set, sessionToken holds the kTokenNotSet text, which must not count as a
  // token.
  return lower == "token.value" || lower.find("password") != std::string::npos ||
         (!token.empty() && token != core::kTokenNotSet && value == token);
}

}  // namespace

GridRows LoadGridValues(const std::string& function) {
  const QStringList list = QSettings().value(KeyOf(function)).toStringList();
  GridRows rows;
  // A last name without its value is ignored.
  for (qsizetype i = 0; i + 1 < list.size(); i += 2) rows.emplace_back(ToLocal8(list[i]), ToLocal8(list[i + 1]));
  return rows;
}

void SaveGridValues(const std::string& function, const GridRows& rows, const std::string& sessionToken) {
  QStringList list;
  bool typed = false;
  for (const auto& [name, value] : rows) {
    if (Secret(name, value, sessionToken)) continue;
    list << FromLocal8(name) << FromLocal8(value);
    typed = typed || !value.empty();
  }
  // With every value empty there is nothing worth keeping, and the function's entry is removed
  // below.
  if (!typed) list.clear();
  QSettings settings;
  if (list == settings.value(KeyOf(function)).toStringList()) return;
  if (list.isEmpty()) settings.remove(KeyOf(function));
  else settings.setValue(KeyOf(function), list);
  SecureSettings(settings);
}

void RememberGridValues(const TValueListEditor& grid, const std::string& function, const std::string& sessionToken) {
  // Login and Logout have no grid of the operator's.
  if (function.empty() || FunctionList.IndexOfName(function) < 2) return;
  GridRows rows;
  for (int r = 1; r < grid.RowCount(); ++r) rows.emplace_back(grid.Key(r), grid.Value(r));
  SaveGridValues(function, rows, sessionToken);
}

void RestoreGridValues(TValueListEditor& grid, const std::string& function, const std::string& sessionToken) {
  if (function.empty() || FunctionList.IndexOfName(function) < 2) return;
  const GridRows kept = LoadGridValues(function);
  if (kept.empty()) return;
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [name, value] : kept) byName[name].push_back(value);
  std::map<std::string, std::size_t> seen;
  for (int r = 1; r < grid.RowCount(); ++r) {
    const std::string name = grid.Key(r);
    // Counts rows of the same name: with A and B kept for one name, its first row gets A, its
    // second B, and a third keeps what the grid was built with.
    const std::size_t nth = seen[name]++;
    const auto it = byName.find(name);
    if (it == byName.end() || nth >= it->second.size() || Secret(name, it->second[nth], sessionToken)) continue;
    grid.SetValue(r, it->second[nth]);
  }
}

}  // namespace console
