#pragma once

#include <QPlainTextEdit>

#include <cstddef>
#include <memory>

class TForm1;

namespace console {

// The indented, coloured view of the reply, at the memo's place and shown
// only while it is on (Ctrl+P, or its context menu). The memo keeps the exact
// text underneath: Test XML and the token check read that. The view is built
// on a worker thread and filled in short steps, so a big reply never holds the
// window up; a new Execute turns it off.
class PrettyView final : public QPlainTextEdit {
 public:
  explicit PrettyView(TForm1& form);
  void Toggle();
  void TurnOff();
  bool Ready() const { return filled_ == total_ && total_ >= 0; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void Follow();
  void FillStep();

  TForm1& form_;
  QAction* toggle_ = nullptr;
  int generation_ = 0;
  struct Built;
  std::shared_ptr<Built> built_;
  std::ptrdiff_t filled_ = 0;
  std::ptrdiff_t total_ = -1;
};

// Adds the view and its Ctrl+P action to the form.
PrettyView* AddPrettyView(TForm1& form);

}  // namespace console
