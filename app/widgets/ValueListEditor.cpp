#include "app/widgets/ValueListEditor.h"
#include "app/widgets/LocalText.h"

#include "core/ConsoleLogic.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QMenu>
#include <QHeaderView>
#include <QKeyEvent>

namespace console {

namespace {
// A key's own bytes: the shown text is only how the locale reads them, and a
// byte that is no text there would come back as U+FFFD and miss its placeholder.
constexpr int kKeyBytesRole = Qt::UserRole + 1;
}  // namespace

TValueListEditor::TValueListEditor(QWidget* parent) : QTableWidget(0, 2, parent) {
  setHorizontalHeaderLabels({"Parameter", "Value"});
  verticalHeader()->setVisible(false);
  verticalHeader()->setDefaultSectionSize(18);
  horizontalHeader()->setStretchLastSection(false);
  setColumnWidth(0, 150);
  setColumnWidth(1, 221);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Tab and Shift+Tab belong to the form's focus order; the arrow keys and
  // Enter move between the cells.
  setTabKeyNavigation(false);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                  QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
  SetStrings(qor::NameValueList{});
  connect(this, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) { FlagMarkup(item); });
}

void TValueListEditor::FlagMarkup(QTableWidgetItem* item) {
  if (!item || item->column() != 1) return;
  const bool markup = core::SentAsMarkup(ToLocal8(item->text()));
  const QString tip = markup ? QString(kMarkupTip) : QString();
  // Each change below comes back here once and then changes nothing.
  if (item->toolTip() != tip) item->setToolTip(tip);
  const QBrush tint = markup ? QBrush(QColor(255, 236, 179)) : QBrush();
  if (item->background() != tint) item->setBackground(tint);
}

bool TValueListEditor::IsFlagged(int row) const {
  const QTableWidgetItem* cell = item(row - 1, 1);
  return cell && !cell->toolTip().isEmpty();
}

void TValueListEditor::EscapeAsText(int row) {
  QTableWidgetItem* cell = item(row - 1, 1);
  if (!cell) return;
  QString text = cell->text();
  text.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
  cell->setText(text);
}

void TValueListEditor::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex at = indexAt(event->pos());
  if (!at.isValid()) {
    QTableWidget::contextMenuEvent(event);
    return;
  }
  const int row = at.row() + 1;
  QMenu menu(this);
  menu.setObjectName("GridMenu");
  QAction* escape = menu.addAction(kEscapeAsText);
  escape->setEnabled(IsFlagged(row));
  connect(escape, &QAction::triggered, this, [this, row] { EscapeAsText(row); });
  menu.exec(event->globalPos());
  event->accept();
}

void TValueListEditor::SetStrings(const qor::NameValueList& lines) {
  if (state() == EditingState) {
    if (QWidget* editor = indexWidget(currentIndex())) closeEditor(editor, QAbstractItemDelegate::NoHint);
  }
  const int n = std::max(lines.Count(), 1);
  setRowCount(0);
  setRowCount(n);
  for (int r = 0; r < n; ++r) {
    const bool has = r < lines.Count();
    const std::string name = has ? lines.Name(r) : std::string();
    auto* key = new QTableWidgetItem(FromLocal8(name));
    key->setData(kKeyBytesRole, QByteArray(name.data(), static_cast<qsizetype>(name.size())));
    key->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    setItem(r, 0, key);
    auto* value = new QTableWidgetItem(has ? FromLocal8(lines.ValueAt(r)) : QString());
    value->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
    setItem(r, 1, value);
    FlagMarkup(value);
  }
  setCurrentCell(0, 1);
}

std::string TValueListEditor::CellText(int row, int column) const {
  const QTableWidgetItem* cell = item(row - 1, column);
  return cell ? ToLocal8(cell->text()) : std::string();
}

std::string TValueListEditor::Key(int row) const {
  const QTableWidgetItem* cell = item(row - 1, 0);
  if (!cell) return {};
  const QVariant bytes = cell->data(kKeyBytesRole);
  return bytes.isValid() ? bytes.toByteArray().toStdString() : ToLocal8(cell->text());
}
std::string TValueListEditor::Value(int row) const { return CellText(row, 1); }

void TValueListEditor::SetValue(int row, const std::string& value) {
  if (QTableWidgetItem* cell = item(row - 1, 1)) {
    cell->setText(FromLocal8(value));
    FlagMarkup(cell);
  }
}

void TValueListEditor::SetCurrentRow(int row) {
  setCurrentCell(row - 1, currentColumn() < 0 ? 1 : currentColumn());
}

void TValueListEditor::CommitPendingEdit() {
  if (state() != EditingState) return;
  if (QWidget* editor = indexWidget(currentIndex())) {
    commitData(editor);
    closeEditor(editor, QAbstractItemDelegate::NoHint);
  }
}

bool TValueListEditor::HandleKeyDown(QKeyEvent* event) {
  if (!OnKeyDown) return false;
  int key = event->key();
  OnKeyDown(key, event->modifiers());
  return key == 0;
}

void TValueListEditor::keyPressEvent(QKeyEvent* event) {
  if (HandleKeyDown(event)) {
    event->accept();
    return;
  }
  QTableWidget::keyPressEvent(event);
}

bool TValueListEditor::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  const bool started = QTableWidget::edit(index, trigger, event);
  // Installed after the delegate's filter, so it sees the editor's keys first.
  if (started)
    if (QWidget* editor = indexWidget(index)) editor->installEventFilter(this);
  return started;
}

bool TValueListEditor::eventFilter(QObject* watched, QEvent* event) {
  // Enter inside a cell editor commits the value, then reaches the grid's
  // key-down handler as it would without an editor open.
  if (event->type() == QEvent::KeyPress && watched != viewport()) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      CommitPendingEdit();
      HandleKeyDown(key);
      return true;
    }
    // Tab inside a cell editor commits the value and leaves the grid, where
    // the editor's own handling would open the next cell instead.
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
      const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
      CommitPendingEdit();
      focusNextPrevChild(forward);
      return true;
    }
  }
  return QTableWidget::eventFilter(watched, event);
}

}  // namespace console
