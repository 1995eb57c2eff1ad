#pragma once

#include <QTableWidget>

#include <functional>
#include <string>

#include "common/NameValueList.h"

namespace console {

// A two-column name/value grid: a title row ("Parameter", "Value"), one row per
// line, keys read-only, no rows added or removed by the operator, and one blank
// row when there are no lines. Row numbers count the title row as row 0.
class TValueListEditor final : public QTableWidget {
  Q_OBJECT
 public:
  explicit TValueListEditor(QWidget* parent = nullptr);

  // Replaces every line in one step.
  void SetStrings(const qor::NameValueList& lines);
  // Title row included: lines + 1, or 2 with no lines.
  int RowCount() const { return rowCount() + 1; }
  // The key exactly as given to SetStrings, whatever the locale makes of it.
  std::string Key(int row) const;
  std::string Value(int row) const;
  void SetValue(int row, const std::string& value);
  int CurrentRow() const { return currentRow() + 1; }
  void SetCurrentRow(int row);

  // Writes a value still being edited into its cell.
  void CommitPendingEdit();

  // A value that would be read as markup rather than as its text is flagged
  // in its cell (tint, tooltip); the cell's context menu escapes it as text.
  static constexpr const char* kMarkupTip = "sent as XML markup";
  static constexpr const char* kEscapeAsText = "Escape as text";
  bool IsFlagged(int row) const;
  // Rewrites the value of `row` with character references (&amp; &lt; &gt;).
  void EscapeAsText(int row);

  // Key-down hook: may set the key to 0 to consume it.
  std::function<void(int& key, Qt::KeyboardModifiers shift)> OnKeyDown;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  bool HandleKeyDown(QKeyEvent* event);
  std::string CellText(int row, int column) const;
  void FlagMarkup(QTableWidgetItem* item);
};

}  // namespace console
