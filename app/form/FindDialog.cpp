#include "app/form/FindDialog.h"
#include "app/widgets/LocalText.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>

#include <algorithm>

#include "app/reply/OutlineModel.h"
#include "app/reply/PrettyView.h"
#include "app/reply/ReplyMemo.h"
#include "app/form/TestQORForm.h"

namespace console {

TFindDialog::TFindDialog(TForm1& form) : QDialog(&form), form_(form) {
  setObjectName("FindDialog");
  setWindowTitle("Find");
  setModal(false);
  FindText = new QLineEdit(this);
  FindText->setObjectName("findText");
  FindIn = new QComboBox(this);
  FindIn->setObjectName("findIn");
  FindIn->addItems({"Reply text", "Outline"});
  CaseSensitive = new QCheckBox("Match case", this);
  CaseSensitive->setObjectName("caseSensitive");
  Matches = new QLabel(this);
  Matches->setObjectName("matches");
  Matches->setTextFormat(Qt::PlainText);
  auto* previous = new QPushButton("Previous", this);
  previous->setAutoDefault(false);
  auto* next = new QPushButton("Next", this);
  next->setDefault(true);
  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel("Find", this), 0, 0);
  grid->addWidget(FindText, 0, 1, 1, 3);
  grid->addWidget(new QLabel("In", this), 1, 0);
  grid->addWidget(FindIn, 1, 1);
  grid->addWidget(CaseSensitive, 1, 2, 1, 2);
  grid->addWidget(Matches, 2, 0, 1, 2);
  grid->addWidget(previous, 2, 2);
  grid->addWidget(next, 2, 3);
  for (QLabel* label : findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  // A new find text has no match counted yet.
  connect(FindText, &QLineEdit::textChanged, Matches, &QLabel::clear);
  connect(CaseSensitive, &QCheckBox::toggled, Matches, &QLabel::clear);
  connect(next, &QPushButton::clicked, this, [this] { Step(true); });
  connect(previous, &QPushButton::clicked, this, [this] { Step(false); });
  // F3 and Shift+F3 work in this window as in the form.
  auto* findNext = new QAction(this);
  findNext->setShortcut(QKeySequence::FindNext);
  connect(findNext, &QAction::triggered, this, [this] { Step(true); });
  auto* findPrevious = new QAction(this);
  findPrevious->setShortcut(QKeySequence::FindPrevious);
  connect(findPrevious, &QAction::triggered, this, [this] { Step(false); });
  addActions({findNext, findPrevious});
}

void TFindDialog::Open(Target target) {
  FindIn->setCurrentIndex(static_cast<int>(target));
  if (!placed_) {
    // Beside the form where the screen has room, so that it hides no match.
    adjustSize();
    const QRect form = form_.frameGeometry();
    const QScreen* screen = form_.screen();
    if (screen && form.right() + 8 + width() <= screen->availableGeometry().right()) move(form.right() + 8, form.top());
    placed_ = true;
  }
  show();
  raise();
  activateWindow();
  FindText->setFocus();
  FindText->selectAll();
}

void TFindDialog::Step(bool forward) {
  if (FindText->text().isEmpty()) {
    Open(static_cast<Target>(FindIn->currentIndex()));
    return;
  }
  if (FindIn->currentIndex() == static_cast<int>(Target::Outline))
    StepInOutline(forward);
  else
    StepInMemo(forward);
}

const std::vector<int>& TFindDialog::AllMatches(int target, std::uint64_t revision,
                                             const std::function<std::vector<int>()>& findAll) {
  const bool cs = CaseSensitive->isChecked();
  if (cache_.target != target || cache_.revision != revision || cache_.needle != FindText->text() ||
      cache_.caseSensitive != cs) {
    cache_.starts = findAll();
    cache_.target = target;
    cache_.revision = revision;
    cache_.needle = FindText->text();
    cache_.caseSensitive = cs;
  }
  return cache_.starts;
}

namespace {

// The match to step to from `from`: the first at or after it going forward,
// the last before it going backward, wrapping round. `matches` is not empty.
std::size_t NextMatch(const std::vector<int>& matches, int from, bool forward) {
  if (forward) {
    const auto it = std::lower_bound(matches.begin(), matches.end(), from);
    return it == matches.end() ? 0 : static_cast<std::size_t>(it - matches.begin());
  }
  const auto it = std::lower_bound(matches.begin(), matches.end(), from);
  return it == matches.begin() ? matches.size() - 1 : static_cast<std::size_t>(it - matches.begin()) - 1;
}

}  // namespace

void TFindDialog::ShowMatch(std::size_t ordinal) {
  Matches->setText(QString("%1 of %2").arg(ordinal + 1).arg(cache_.starts.size()));
}

void TFindDialog::StepInMemo(bool forward) {
  // With the indented view on, the match is found and shown there.
  if (auto* pretty = form_.findChild<PrettyView*>("PrettyView"); pretty && pretty->Ready()) {
    StepInPretty(*pretty, forward);
    return;
  }
  TReplyMemo* memo = form_.Responsexml;
  const QString needle = FindText->text();
  const Qt::CaseSensitivity cs = CaseSensitive->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
  const std::vector<int>& matches =
      AllMatches(static_cast<int>(Target::Memo), memo->Revision(), [&] { return memo->FindAll(needle, cs); });
  if (matches.empty()) {
    Matches->setText("No match");
    return;
  }
  // Forward from the end of the selection, backward from its start.
  const std::size_t at = NextMatch(matches, forward ? memo->CursorPosition() : memo->SelectionStart(), forward);
  memo->Select(matches[at], static_cast<int>(needle.size()));
  ShowMatch(at);
}

void TFindDialog::StepInPretty(PrettyView& view, bool forward) {
  const QString needle = FindText->text();
  const Qt::CaseSensitivity cs = CaseSensitive->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
  const std::vector<int>& matches =
      AllMatches(kPrettyTarget, view.Revision(), [&] { return view.FindAll(needle, cs); });
  if (matches.empty()) {
    Matches->setText("No match");
    return;
  }
  const qsizetype cursor = view.CursorPosition();
  const bool selected = !view.SelectedText().isEmpty();
  const int from = static_cast<int>(forward ? cursor : (selected ? cursor - view.SelectedText().size() : cursor));
  const std::size_t at = NextMatch(matches, from, forward);
  view.Select(matches[at], needle.size());
  ShowMatch(at);
}

void TFindDialog::StepInOutline(bool forward) {
  OutlineModel* model = form_.XMLTreeModel;
  QTreeView* tree = form_.XMLTree;
  const std::string needle = ToLocal8(FindText->text());
  const bool cs = CaseSensitive->isChecked();
  const std::vector<int>& matches = AllMatches(static_cast<int>(Target::Outline), model->Revision(),
                                            [&] { return model->FindAllNodes(needle, cs); });
  if (matches.empty()) {
    Matches->setText("No match");
    return;
  }
  // From the current node: strictly after it going forward, before it going
  // backward; with none current, from the start or the end.
  const int current = model->NodeAt(tree->currentIndex());
  const std::size_t at = current < 0 ? (forward ? 0 : matches.size() - 1)
                                     : NextMatch(matches, forward ? current + 1 : current, forward);
  const QModelIndex index = model->IndexOf(matches[at]);
  tree->setCurrentIndex(index);
  tree->scrollTo(index);
  ShowMatch(at);
}

TFindDialog* AddFind(TForm1& form) {
  auto* dialog = new TFindDialog(form);
  const auto add = [&](const char* name, const QString& text, QKeySequence::StandardKey key, auto handler) {
    auto* action = new QAction(text, &form);
    action->setObjectName(name);
    action->setShortcut(key);
    action->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(action, &QAction::triggered, &form, handler);
    form.addAction(action);
  };
  add("find", "Find...", QKeySequence::Find, [&form, dialog] {
    dialog->Open(form.XMLTree->hasFocus() ? TFindDialog::Target::Outline : TFindDialog::Target::Memo);
  });
  add("findNext", "Find next", QKeySequence::FindNext, [dialog] { dialog->Step(true); });
  add("findPrevious", "Find previous", QKeySequence::FindPrevious, [dialog] { dialog->Step(false); });
  return dialog;
}

}  // namespace console
