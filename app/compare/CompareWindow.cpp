/*
 * Lines up two texts in a table and steps through their changes. Compare stores the names and the
 * loader, then Run hands copies of what it needs to a background job, and the job posts its
 * outcome back to the GUI thread, where Show swaps it into the model. One generation number and
 * one stop flag per run tie these together: a newer run raises the old flag, and Show drops an
 * outcome whose number is no longer current. The window and its model share the same result, so
 * replacing it means setting both.
 */
#include "app/compare/CompareWindow.h"
#include "common/BackgroundJobs.h"

#include <QApplication>
#include <QComboBox>
#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <thread>

#include "app/settings/ConsoleSettings.h"
#include "app/widgets/LocalText.h"
#include "app/widgets/ReleaseLater.h"

namespace console {

namespace {

// Milliseconds without a keystroke in the ignore field before the comparison runs again.
constexpr int kTypingPause = 300;

}  // namespace

// The swap sits between the reset calls because the views must forget their indexes into the old
// rows. The view's current row is lost with them, so a caller that wants to keep it reads it
// first.
void SideBySideModel::Set(std::shared_ptr<const runner::SideBySide> result) {
  beginResetModel();
  result_ = std::move(result);
  endResetModel();
}

// The table is flat, so a valid parent has no children; without a result there are no rows at all.
int SideBySideModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !result_ ? 0 : static_cast<int>(result_->rows.size());
}
int SideBySideModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant SideBySideModel::data(const QModelIndex& index, int role) const {
  if (!result_ || !index.isValid() || index.row() >= rowCount()) return {};
  const runner::AlignedRow& row = result_->rows[static_cast<std::size_t>(index.row())];
  // Columns 0 and 1 belong to the left text, 2 and 3 to the right, so one comparison picks the
  // side for the number and the text alike.
  const bool leftSide = index.column() <= kLeft;
  const std::int32_t line = leftSide ? row.left : row.right;
  using Kind = runner::AlignedRow::Kind;
  if (role == Qt::DisplayRole) {
    // A negative line means that this side has nothing opposite the other side's line: both its
    // cells stay blank, and the background below turns them grey.
    if (line < 0) return {};
    if (index.column() == kLeftLine || index.column() == kRightLine) return line + 1;
    return FromLocal8((leftSide ? result_->left : result_->right)[static_cast<std::size_t>(line)]);
  }
  if (role == Qt::BackgroundRole && row.kind != Kind::Same) {
    if (line < 0) return QBrush(QColor(0xee, 0xee, 0xee));
    if (row.kind == Kind::Changed) return QBrush(QColor(0xff, 0xf0, 0xa0));
    // What is left here is a line that only one side has: reddish on the left, greenish on the
    // right.
    return QBrush(leftSide ? QColor(0xff, 0xd0, 0xd0) : QColor(0xc8, 0xf0, 0xc8));
  }
  // The backgrounds above are fixed pale colours, so the text is fixed too; a dark theme's light
  // text would hardly show on them.
  if (role == Qt::ForegroundRole && row.kind != Kind::Same) return QBrush(Qt::black);
  if (role == Qt::TextAlignmentRole && (index.column() == kLeftLine || index.column() == kRightLine))
    return QVariant(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

QVariant SideBySideModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // A name too long for its column shows whole on hover.
  if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
  switch (section) {
    case kLeft: return leftName;
    case kRight: return rightName;
    default: return "#";
  }
}

// Qt::Window gives it a frame of its own although it has a parent, which still owns it and lets
// OpenComparison find it.
CompareWindow::CompareWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("CompareWindow");
  setWindowTitle("Compare replies");
  resize(1000, 640);
  KeepWindowPlace(this);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  IgnoreField = new QLineEdit(this);
  IgnoreField->setObjectName("IgnorePaths");
  IgnoreField->setPlaceholderText("ignore paths, e.g. //lastupdated //patient/@stamp");
  IgnoreField->setToolTip("XPath, namespaces ignored as in scenarios; blanks separate paths");
  PreviousButton = new QPushButton("Previous change", this);
  PreviousButton->setToolTip("Shift+F8");
  NextButton = new QPushButton("Next change", this);
  NextButton->setToolTip("F8");
  top->addWidget(new QLabel("Ignore:", this));
  top->addWidget(IgnoreField, 1);
  top->addWidget(PreviousButton);
  top->addWidget(NextButton);
  layout->addLayout(top);
  // Runs on two environments: a line of their own, out of the way until used.
  auto* two = new QHBoxLayout;
  TwoButton = new QPushButton("Run on two environments…", this);
  TwoButton->setObjectName("RunOnTwoEnvironments");
  TwoButton->setToolTip("A scenario file run on two environments at once; the steps whose answers differ, side by side");
  AbSteps = new QComboBox(this);
  AbSteps->setObjectName("AbSteps");
  AbSteps->setToolTip("The steps whose answers differ between the two environments");
  AbSteps->setEnabled(false);
  AbSummary = new QLabel(this);
  AbSummary->setObjectName("AbSummary");
  AbSummary->setTextFormat(Qt::PlainText);
  two->addWidget(TwoButton);
  two->addWidget(AbSteps, 1);
  two->addWidget(AbSummary);
  layout->addLayout(two);
  View = new QTableView(this);
  View->setObjectName("CompareView");
  // Millions of rows: every row one line high, never measured one by one.
  View->verticalHeader()->setVisible(false);
  View->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  View->setShowGrid(false);
  View->setWordWrap(false);
  View->setSelectionBehavior(QAbstractItemView::SelectRows);
  View->setFont(QFont("monospace"));
  // Measured after setFont, so that the row height fits the monospace font and not the default
  // one.
  View->verticalHeader()->setDefaultSectionSize(View->fontMetrics().height() + 2);
  Model = new SideBySideModel;
  Model->setParent(this);
  View->setModel(Model);
  View->horizontalHeader()->setStretchLastSection(true);
  // Both ends of a reply's name tell it: its number and its time.
  View->horizontalHeader()->setTextElideMode(Qt::ElideMiddle);
  View->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  layout->addWidget(View, 1);
  Status = new QLabel(this);
  Status->setObjectName("CompareStatus");
  Status->setTextFormat(Qt::PlainText);
  // An ignored width keeps a long error message from forcing the window wider.
  Status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(Status);

  connect(TwoButton, &QPushButton::clicked, this, [this] { AskTwoEnvironments(); });
  // activated comes only from the user's choice, so the setCurrentIndex in ShowDifference does not
  // call back into it.
  connect(AbSteps, &QComboBox::activated, this, [this](int index) { ShowDifference(index); });
  connect(NextButton, &QPushButton::clicked, this, [this] { NextChange(); });
  connect(PreviousButton, &QPushButton::clicked, this, [this] { PreviousChange(); });
  connect(new QShortcut(QKeySequence(Qt::Key_F8), this), &QShortcut::activated, this, [this] { NextChange(); });
  connect(new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F8), this), &QShortcut::activated, this,
          [this] { PreviousChange(); });
  typing_ = new QTimer(this);
  typing_->setSingleShot(true);
  typing_->setInterval(kTypingPause);
  connect(typing_, &QTimer::timeout, this, [this] { Run(); });
  // Each edit restarts the single-shot timer, so a burst of typing leads to one run. textEdited
  // stays silent when the text is set by code.
  connect(IgnoreField, &QLineEdit::textEdited, typing_, qOverload<>(&QTimer::start));
  connect(IgnoreField, &QLineEdit::returnPressed, this, [this] { Run(); });
}

CompareWindow::~CompareWindow() {
  // The job holds its own share of the flag, so it can still read it after the window is gone. Its
  // QPointer is null by then, and its outcome is thrown away.
  if (stop_) *stop_ = true;
  // The model holds a share of the result too; it lets go first so that the window's share is what
  // goes to ReleaseLater.
  Model->Set(nullptr);
  ReleaseLater(std::move(result_));
  ReleaseLater(std::move(left_));
  ReleaseLater(std::move(right_));
}

// Walks the text once, tracking the open quote and the bracket depth; a blank or tab splits only
// at depth 0 outside quotes. For example, //a[@x='1 2'] //b gives the two paths //a[@x='1 2'] and
// //b. Runs of blanks give no empty paths, and a quote or bracket left open takes the rest of the
// text into one path.
std::vector<std::string> CompareWindow::IgnorePaths(const QString& text) {
  std::vector<std::string> paths;
  const std::string t = ToLocal8(text);
  std::string word;
  int depth = 0;
  char quote = 0;
  for (char c : t) {
    if (quote) {
      // Only the same character closes a quote, so an apostrophe inside double quotes is plain
      // text, and so are brackets inside either kind.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '(') {
      // Round and square brackets share one depth and are not matched by kind; a closing one at
      // depth 0 is kept as an ordinary character.
      ++depth;
    } else if ((c == ']' || c == ')') && depth > 0) {
      --depth;
    } else if ((c == ' ' || c == '\t') && depth == 0) {
      if (!word.empty()) paths.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next path is
      // gathered.
      word.clear();
      continue;
    }
    word += c;
  }
  if (!word.empty()) paths.push_back(std::move(word));
  return paths;
}

void CompareWindow::Compare(const QString& leftName, const QString& rightName, Load load) {
  Model->leftName = leftName;
  Model->rightName = rightName;
  ReleaseLater(std::move(left_));
  ReleaseLater(std::move(right_));
  // A null left_ is what tells Run to call the loader; with the old texts still there it would
  // compare the previous pair under the new names.
  left_.reset();
  right_.reset();
  load_ = std::move(load);
  Run();
}

void CompareWindow::Run() {
  // Enter may come while the typing timer is still counting; without this the same comparison
  // would run a second time.
  typing_->stop();
  if (stop_) *stop_ = true;
  // A new flag for each run, not the old one set back to false: the earlier job still watches its
  // own and must go on seeing true.
  stop_ = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t generation = ++generation_;
  busy_ = true;
  partialShown_ = false;
  Status->setText(left_ ? "Comparing…" : "Reading and comparing…");
  // The job works on copies and shared pointers, never on the window's members, which belong to
  // the GUI thread. Texts already read are passed along, so a change of the ignore paths compares
  // again without loading.
  auto work = [window = QPointer<CompareWindow>(this), generation, stop = stop_, left = left_, right = right_,
               load = left_ ? Load() : load_, ignore = IgnorePaths(IgnoreField->text())]() mutable {
    auto outcome = std::make_shared<Outcome>();
    try {
      if (!left) {
        auto texts = load();
        left = std::make_shared<const std::string>(std::move(texts.first));
        right = std::make_shared<const std::string>(std::move(texts.second));
      }
      outcome->left = left;
      outcome->right = right;
      // A big pair: its start first, for a first screen long before the whole.
      if (ignore.empty())
        if (std::optional<runner::SideBySide> first = runner::FirstRows(*left, *right, kFirstScreenBytes);
            first && !first->changes.empty() && !*stop) {
          auto early = std::make_shared<Outcome>();
          early->result = std::make_shared<runner::SideBySide>(std::move(*first));
          QMetaObject::invokeMethod(
              qApp,
              [window, generation, early]() mutable {
                if (window) window->Show(generation, std::move(*early));
                ReleaseLater(std::move(early));
              },
              Qt::QueuedConnection);
        }
      // The comparison gets the stop flag, so a newer run or the closing window can end it early.
      // A stopped one leaves both error and result empty.
      auto result = std::make_shared<runner::SideBySide>(runner::CompareAnswers(*left, *right, ignore, stop.get()));
      if (!result->error.empty()) outcome->error = result->error;
      else if (!result->stopped) outcome->result = std::move(result);
    } catch (const std::exception& e) {
      outcome->error = e.what();
    }
    // Posted to qApp, not to the window, which may be deleted meanwhile. The QPointer is tested on
    // the GUI thread, where the window is also destroyed, so it cannot vanish between the test and
    // the call.
    QMetaObject::invokeMethod(
        qApp,
        [window, generation, outcome]() mutable {
          if (window) window->Show(generation, std::move(*outcome));
          ReleaseLater(std::move(outcome));
        },
        Qt::QueuedConnection);
  };
  try {
    qor::Jobs().Start(std::move(work));
  } catch (const std::system_error&) {
    work();
  }
}

void CompareWindow::Show(std::uint64_t generation, Outcome outcome) {
  if (generation != generation_) return;  // a newer comparison is on its way
  // The early rows leave busy_ set and the texts unstored; the whole result with the same
  // generation is still to come.
  if (outcome.result && outcome.result->partial) {
    ShowFirstRows(std::move(outcome.result));
    return;
  }
  busy_ = false;
  const bool partialShown = std::exchange(partialShown_, false);
  // Kept even when the comparison reported an error, so that a run with other ignore paths need
  // not load the texts again.
  if (!left_ && outcome.left) {
    left_ = std::move(outcome.left);
    right_ = std::move(outcome.right);
  }
  if (!outcome.error.empty()) {
    // The last good comparison stays on show.
    Status->setText(FromLocal8(outcome.error));
    emit Compared();
    return;
  }
  if (!outcome.result) return;
  ReleaseLater(std::move(result_));
  result_ = std::move(outcome.result);
  // The rows of the first screen are the first rows of the whole: where the
  // reader went meanwhile stays.
  const int current = partialShown && View->currentIndex().isValid() ? View->currentIndex().row() : -1;
  Model->Set(result_);
  SizeColumns();
  const std::size_t changes = result_->changes.size();
  QString text = changes == 0 ? QString("The replies are the same")
                              : QString("%1 change%2").arg(changes).arg(changes == 1 ? "" : "s");
  if (!result_->leftXml || !result_->rightXml) text += " (compared as plain text: not XML)";
  Status->setText(text);
  if (current >= 0 && static_cast<std::size_t>(current) < result_->rows.size()) GoTo(static_cast<std::size_t>(current));
  else if (changes) GoTo(result_->changes.front());
  // ShowFirstRows has already sent this signal when the start was shown, so a comparison sends it
  // once.
  if (!partialShown) emit FirstScreen();
  emit Compared();
}

void CompareWindow::SizeColumns() {
  // Line numbers of seven digits and the header's "#" fit at any scale; the
  // two texts share the rest.
  const int numbers = View->fontMetrics().horizontalAdvance("0000000") + 12;
  View->horizontalHeader()->resizeSection(SideBySideModel::kLeftLine, numbers);
  View->horizontalHeader()->resizeSection(SideBySideModel::kRightLine, numbers);
  View->horizontalHeader()->resizeSection(SideBySideModel::kLeft,
                                          std::max(200, (View->viewport()->width() - 2 * numbers) / 2));
}

void CompareWindow::ShowFirstRows(std::shared_ptr<const runner::SideBySide> first) {
  ReleaseLater(std::move(result_));
  result_ = std::move(first);
  partialShown_ = true;
  Model->Set(result_);
  SizeColumns();
  Status->setText(QString("%1 change%2 so far; comparing the rest…")
                      .arg(result_->changes.size())
                      .arg(result_->changes.size() == 1 ? "" : "s"));
  GoTo(result_->changes.front());
  emit FirstScreen();
}

// Moves the current index as well as scrolling, since NextChange and PreviousChange count from the
// current row.
void CompareWindow::GoTo(std::size_t row) {
  const QModelIndex index = Model->index(static_cast<int>(row), SideBySideModel::kLeft);
  View->setCurrentIndex(index);
  View->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void CompareWindow::NextChange() {
  if (!result_ || result_->changes.empty()) return;
  const std::size_t current = View->currentIndex().isValid() ? static_cast<std::size_t>(View->currentIndex().row()) : 0;
  const auto& c = result_->changes;
  // Finds the first change strictly after the current row, which needs the changes in ascending
  // order. With changes at 3, 10 and 20, row 10 leads to 20; from 20 on it stays at the last one
  // instead of wrapping round.
  const auto next = std::upper_bound(c.begin(), c.end(), current);
  GoTo(next == c.end() ? c.back() : *next);
}

void CompareWindow::PreviousChange() {
  if (!result_ || result_->changes.empty()) return;
  const std::size_t current = View->currentIndex().isValid() ? static_cast<std::size_t>(View->currentIndex().row()) : 0;
  const auto& c = result_->changes;
  // lower_bound stops at the first change not before the current row, so the one ahead of it is
  // strictly earlier: with 3, 10 and 20, both row 10 and row 5 lead to 3. At or before the first
  // change it stays on that one.
  auto before = std::lower_bound(c.begin(), c.end(), current);
  GoTo(before == c.begin() ? c.front() : *std::prev(before));
}

CompareWindow* OpenComparison(QWidget* owner) {
  // Looks for the object name set in the constructor, among direct children only, so an owner does
  // not pick up a window belonging to one of its child widgets.
  auto* window = owner->findChild<CompareWindow*>("CompareWindow", Qt::FindDirectChildrenOnly);
  if (!window) window = new CompareWindow(owner);
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

}  // namespace console
