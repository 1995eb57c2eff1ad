#pragma once

#include <QDialog>

#include <vector>

#include "runner/format/Environment.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;
class TForm1;

namespace console {

// Adds, renames, deletes and edits the environments, and exports one to a
// file for qor-run --env. A value named like a password is refused.
class EnvironmentDialog final : public QDialog {
  Q_OBJECT
 public:
  EnvironmentDialog(TForm1& form, QWidget* parent);

  // Checks and keeps every environment in the settings; false (the status
  // says why) when one holds a password-like or bad name, or two share a name.
  bool Save();
  // Writes the environment on show to `path`; an error text or empty.
  QString ExportTo(const QString& path);
  void AddEnvironment();
  void DeleteEnvironment();
  // A value row more (empty), or the one chosen less.
  void AddValue(const QString& name = {}, const QString& value = {});
  void RemoveValue();
  // The URL, user name and grid rows of the form.
  void TakeFromForm();
  const std::vector<runner::Environment>& Environments() const { return all_; }

  QListWidget* List = nullptr;
  QLineEdit* Name = nullptr;
  QLineEdit* Url = nullptr;
  QLineEdit* UserName = nullptr;
  QTableWidget* Values = nullptr;
  QLabel* Status = nullptr;
  QPushButton* ExportButton = nullptr;

 private:
  // The fields into all_[shown_]; false (status set) for a bad value name.
  bool Commit();
  void ShowEnvironment(int index);

  TForm1& form_;
  std::vector<runner::Environment> all_;
  int shown_ = -1;
};

}  // namespace console
