#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QThread;
class QTreeWidget;

namespace console {

// Checks the reply on screen against a schema (the shipped schema of the
// selected function, or a file) and lists each issue with its line, column,
// element path and libxml2's words; choosing one moves the reply text there.
// The validation runs on a thread of the window's own, so a big reply never
// holds the console.
class ValidateWindow final : public QWidget {
  Q_OBJECT
 public:
  // `reply` gives the reply on screen, `function` the selected function.
  ValidateWindow(QWidget* parent, std::function<std::shared_ptr<const std::string>()> reply,
                 std::function<QString()> function);
  ~ValidateWindow() override;

  // Validates the reply on screen now; Validated tells when it is done.
  void Validate();
  bool Busy() const { return running_ != 0; }

  QLineEdit* SchemaFile = nullptr;  // empty: the shipped schema of the function
  QPushButton* BrowseButton = nullptr;
  QPushButton* ValidateButton = nullptr;
  QLabel* Summary = nullptr;
  QTreeWidget* Issues = nullptr;  // Line, Column, Path, Message

  // Issues listed at the most.
  static constexpr std::size_t kShown = 1000;

 signals:
  void Validated();
  // A listed issue was chosen: its place in the reply's text (1-based).
  void IssueChosen(int line, int column);

 private:
  struct Outcome;
  void Finished(const std::shared_ptr<Outcome>& outcome);

  std::function<std::shared_ptr<const std::string>()> reply_;
  std::function<QString()> function_;
  std::vector<std::unique_ptr<QThread>> threads_;
  int running_ = 0;
  std::uint64_t jobs_ = 0;
};

}  // namespace console
