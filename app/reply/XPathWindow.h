#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QThread;
class QTreeWidget;

namespace runner {
class AnswerDocument;
struct XPathMatches;
}  // namespace runner

namespace console {

// Tries an XPath 1.0 expression on the reply on screen, with the runner's
// rules (namespaces ignored), and turns it into a scenario line: the count
// and the first value, the nodes it selects with their places (a click
// shows one in the outline and the text), and an "expect" or "capture" line
// to copy. The reply is read into a document once, and every evaluation runs
// on a thread of the window's own, so a 50 MB reply never holds the console;
// Cancel gives up an evaluation, which is bounded in steps besides.
class XPathWindow final : public QWidget {
  Q_OBJECT
 public:
  // `reply` gives the reply on screen; the same pointer as long as it is the same reply.
  XPathWindow(QWidget* parent, std::function<std::shared_ptr<const std::string>()> reply);
  ~XPathWindow() override;

  // Evaluates the expression in the box; Evaluated tells when it is done.
  void Evaluate();
  // Reads the reply on screen into a document ahead of an evaluation, when
  // it has not been read yet (the window does so when shown).
  void ReadAhead();
  void Cancel();
  bool Busy() const { return running_ != 0; }

  // The scenario line for the last result, as "Copy line" copies it.
  QString ScenarioLine() const;

  QLineEdit* Expression = nullptr;
  QPushButton* EvaluateButton = nullptr;
  QPushButton* CancelButton = nullptr;
  QLabel* Result = nullptr;
  QTreeWidget* Matches = nullptr;
  QComboBox* LineKind = nullptr;  // expect value, expect count, capture
  QLineEdit* Line = nullptr;
  QPushButton* CopyLine = nullptr;

  // Steps of libxml2's evaluation before an expression is stopped.
  static constexpr unsigned long kOperations = 400'000'000;
  // Nodes listed at the most.
  static constexpr std::size_t kShown = 1000;

 signals:
  void Evaluated();
  // A listed node was chosen: its place, its element's name and which start
  // tag of that name it is in the text.
  void MatchChosen(const QString& path, const QString& name, qulonglong ordinal);

 private:
  struct Outcome;
  void Finished(std::uint64_t job, const std::shared_ptr<Outcome>& outcome);
  void Start(const std::shared_ptr<Outcome>& outcome, std::shared_ptr<const runner::AnswerDocument> document,
             const std::string& expression, std::uint64_t job);
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void UpdateLine();

  std::function<std::shared_ptr<const std::string>()> reply_;
  // The reply last read into a document, and the document.
  std::shared_ptr<const std::string> readReply_;
  std::shared_ptr<const runner::AnswerDocument> document_;
  std::shared_ptr<const runner::XPathMatches> last_;
  std::shared_ptr<const runner::AnswerDocument> lastDocument_;  // the one last_'s nodes are in
  std::shared_ptr<const std::string> readingAhead_;              // the reply being read ahead
  QString lastExpression_;
  std::uint64_t jobs_ = 0;      // the newest evaluation
  std::uint64_t shownJob_ = 0;  // given up below this
  int running_ = 0;
  std::vector<std::unique_ptr<QThread>> threads_;
};

}  // namespace console
