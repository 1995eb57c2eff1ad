/*
 * Turns the texts of one scenario step into what the tabs show, with the costly part done away
 * from the window's thread. Show empties the tabs, puts up the summary at once and starts a job
 * that prepares the rest. The job's result is queued back to the application's thread, where Apply
 * fills the tabs. generation_ ties the two ends together: it changes whenever the tabs are
 * emptied, so a late result for an earlier step is recognised.
 */
#include "app/scenarios/StepPanes.h"
#include "common/BackgroundJobs.h"

#include <QApplication>
#include <QFont>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTreeView>

#include <system_error>
#include <thread>

#include "app/widgets/LocalText.h"
#include "app/reply/OutlineModel.h"
#include "app/reply/PreparedReply.h"
#include "core/PrettyXml.h"
#include "app/widgets/ReleaseLater.h"
#include "app/reply/ReplyMemo.h"

namespace console {

struct PreparedStep {
  TReplyMemo::Content request, reply, pretty;
  PreparedOutline outline;
};

namespace {

// Works from its argument alone and touches none of the panes, so it can run on a job's thread as
// well as on the window's.
PreparedStep Prepare(const StepTexts& texts) {
  PreparedStep p;
  const auto cut = [](const char* what) {
    return std::string("\n\n(only the first 2 MB of the ") + what + " came with the step; the history has it whole)";
  };
  // The note is added after the indenting, so the XML formatter never sees it; the pretty text and
  // the outline get no note.
  p.request = TReplyMemo::Prepare(core::PrettyXmlText(texts.request) + (texts.requestCut ? cut("request") : ""));
  p.reply = TReplyMemo::Prepare(texts.answer + (texts.answerCut ? cut("reply") : ""));
  p.pretty = TReplyMemo::Prepare(core::PrettyXmlText(texts.answer));
  p.outline = PrepareOutline(texts.answer);
  return p;
}

}  // namespace

StepPanes::StepPanes(QWidget* parent) : QTabWidget(parent) {
  setObjectName("StepPanes");
  Summary = new QPlainTextEdit(this);
  Summary->setObjectName("ScenarioDetail");
  Summary->setReadOnly(true);
  Summary->setLineWrapMode(QPlainTextEdit::NoWrap);
  Summary->setFont(QFont("monospace"));
  Request = new TReplyMemo(this);
  Request->setObjectName("StepRequest");
  Reply = new TReplyMemo(this);
  Reply->setObjectName("StepReply");
  Pretty = new TReplyMemo(this);
  Pretty->setObjectName("StepPretty");
  OutlineView = new QTreeView(this);
  OutlineView->setObjectName("StepOutline");
  OutlineView->setHeaderHidden(true);
  Outline = new OutlineModel(OutlineView);
  OutlineView->setModel(Outline);
  addTab(Summary, "Step");
  addTab(Request, "Request");
  addTab(Reply, "Reply");
  addTab(OutlineView, "Outline");
  addTab(Pretty, "Pretty");
}

StepPanes::~StepPanes() = default;

void StepPanes::Clear() {
  ++generation_;
  Request->SetText({});
  Reply->SetText({});
  Pretty->SetText({});
  Outline->LoadTree(core::OutlineTree());
}

void StepPanes::ShowPlain(const QString& text) {
  Clear();
  Summary->setPlainText(text);
}

void StepPanes::Show(std::shared_ptr<const StepTexts> texts) {
  Clear();
  Summary->setPlainText(FromLocal8(texts->summary));
  const std::uint64_t generation = generation_;
  try {
    qor::Jobs().Start([texts, generation, panes = QPointer<StepPanes>(this)] {
      auto prepared = std::make_shared<PreparedStep>(Prepare(*texts));
      // The context is qApp because the panes may be gone by then; the guarded pointer is tested
      // only on the application's thread.
      QMetaObject::invokeMethod(
          qApp,
          [panes, generation, prepared]() mutable {
            if (panes) panes->Apply(generation, std::move(*prepared));
            ReleaseLater(std::move(prepared));
          },
          Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    // The caller waits here instead, and Prepared is emitted before Show returns.
    Apply(generation, Prepare(*texts));  // no thread to be had
  }
}

void StepPanes::Apply(std::uint64_t generation, PreparedStep prepared) {
  // With step A shown as 1 and then B as 2, A's late result carries 1 and is dropped without
  // Prepared.
  if (generation != generation_) {
    ReleaseLater(std::move(prepared));
    return;
  }
  Request->SetContent(std::move(prepared.request));
  Reply->SetContent(std::move(prepared.reply));
  Pretty->SetContent(std::move(prepared.pretty));
  // After a failed outline the tree stays empty, as Clear left it, and Prepared is still emitted.
  if (!prepared.outline.outlineFailed) {
    Outline->LoadTree(std::move(prepared.outline.outline), prepared.outline.widest);
    if (Outline->rowCount() > 0) OutlineView->expand(Outline->index(0, 0));
  }
  emit Prepared();
}

}  // namespace console
