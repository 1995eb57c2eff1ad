#pragma once

#include <QTabWidget>

#include <cstdint>
#include <memory>
#include <string>

class QPlainTextEdit;
class QTreeView;

namespace console {

class OutlineModel;
class TReplyMemo;
struct PreparedStep;

// What one step of a scenario run sent and got, as its event told it.
struct StepTexts {
  std::string summary;  // state, time, expected and actual, the diff
  std::string request;  // the SOAP request body, secrets masked
  std::string answer;   // the answer (reply data), secrets masked
  bool requestCut = false, answerCut = false;
};

// The panes of a step: its summary, its request and reply (text and indented
// as the console's views indent) and the reply's outline. The texts are made
// ready on a helper thread, so a big reply never holds the window up.
class StepPanes final : public QTabWidget {
  Q_OBJECT
 public:
  explicit StepPanes(QWidget* parent);
  ~StepPanes() override;

  // Shows `texts`; `plain` alone (no step chosen) shows only the summary.
  void Show(std::shared_ptr<const StepTexts> texts);
  void ShowPlain(const QString& text);

  QPlainTextEdit* Summary = nullptr;
  TReplyMemo* Request = nullptr;
  TReplyMemo* Reply = nullptr;
  TReplyMemo* Pretty = nullptr;
  QTreeView* OutlineView = nullptr;
  OutlineModel* Outline = nullptr;

 signals:
  // The request, reply and outline of the step last shown are in place.
  void Prepared();

 private:
  void Apply(std::uint64_t generation, PreparedStep prepared);
  void Clear();
  std::uint64_t generation_ = 0;
};

}  // namespace console
