#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class TForm1;

namespace console {

// Find in the reply text or in the outline: a small window of its own beside
// the form. Ctrl+F opens it on the pane that has the focus; F3 and Shift+F3
// step to the next and previous match, wrapping round, with the match
// selected and scrolled into view and its number among all matches shown.
// Matches may overlap in the reply text; in the outline a match is a node.
class PrettyView;

class TFindDialog final : public QDialog {
  Q_OBJECT
 public:
  enum class Target { Memo = 0, Outline = 1 };

  explicit TFindDialog(TForm1& form);

  // Shows the window for `target`, the find text selected for typing over.
  void Open(Target target);
  // One step; opens the window when there is nothing to find yet.
  void Step(bool forward);

  QLineEdit* FindText = nullptr;
  QCheckBox* CaseSensitive = nullptr;
  QComboBox* FindIn = nullptr;
  QLabel* Matches = nullptr;

 private:
  void StepInMemo(bool forward);
  void StepInOutline(bool forward);
  void StepInPretty(PrettyView& view, bool forward);
  static constexpr int kPrettyTarget = 2;  // the indented view, in the match cache
  // Every match, found in one pass and kept while the find text, the case
  // option and the searched content stay the same: a step is then a look-up.
  const std::vector<int>& AllMatches(int target, std::uint64_t revision, const std::function<std::vector<int>()>& findAll);
  void ShowMatch(std::size_t ordinal);

  struct Cache {
    int target = -1;
    QString needle;
    bool caseSensitive = false;
    std::uint64_t revision = 0;
    std::vector<int> starts;
  } cache_;

  TForm1& form_;
  bool placed_ = false;
};

// Adds Find (Ctrl+F), Find next (F3) and Find previous (Shift+F3) to the form.
TFindDialog* AddFind(TForm1& form);

}  // namespace console
