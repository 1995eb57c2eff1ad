#include "app/reply/ExchangeWindow.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/settings/ConsoleSettings.h"
#include "app/widgets/LocalText.h"
#include "core/PrettyXml.h"

namespace console {

namespace {

enum Column { kNumber, kTime, kFunction, kHttp, kResult, kTotal, kSize, kState, kColumns };

QString TimeOf(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toString("HH:mm:ss.zzz");
}

// The argument, escaped inside the body, indented below it for reading.
QString ArgumentOf(const std::string& argument, bool exact) {
  if (exact || argument.empty()) return {};
  return "\n=== Argument ===\n" + FromLocal8(core::PrettyXmlText(argument));
}

// A body for reading: indented, unless the exact text is asked for.
QString Body(const std::string& xml, bool exact) { return FromLocal8(exact ? xml : core::PrettyXmlText(xml)); }

QString DetailsOf(const core::ExchangeEntry& entry, bool exact) {
  if (!entry.record) {
    QString text = QString::fromUtf8("#%1 %2 %3\nstarted %4, %5")
                       .arg(entry.sequence)
                       .arg(FromLocal8(entry.function), FromLocal8(entry.url), TimeOf(entry.started),
                            entry.cancel && entry.cancel->IsCancelled() ? "cancelling" : "in flight");
    const auto sent = entry.sent ? entry.sent->Get() : std::nullopt;
    if (!sent) return text + "\n\nNot sent yet.";
    return text + "\n\n=== Request headers ===\n" + FromLocal8(sent->first) + "=== Request body ===\n" +
           Body(sent->second, exact) + ArgumentOf(entry.argument, exact) + "\n\n=== Reply ===\nwaiting";
  }
  const qor::ExchangeRecord& r = *entry.record;
  QString text = FromLocal8(qor::DescribeExchange(r)) +
                 QString::fromStdString("* reply: " + core::SizesText(r.bytesReceived, entry.replyBytes) + "\n");
  text += "\n=== Request body ===\n" + Body(r.requestBody, exact) + ArgumentOf(r.argument, exact);
  if (entry.replyDropped) {
    text += QString("\n\n=== Reply ===\n(%1 bytes; no longer kept here, to bound the memory of a long run: "
                    "the history has it)")
                .arg(entry.replyBytes);
    return text;
  }
  text += "\n\n=== Reply ===\n" + Body(entry.reply, exact || entry.replyBytes > entry.reply.size());
  if (entry.replyBytes > entry.reply.size())
    text += QString("\n… (the first %1 of %2 bytes)").arg(entry.reply.size()).arg(entry.replyBytes);
  return text;
}

}  // namespace

ExchangeWindow::ExchangeWindow(core::ExchangeLog& log, QWidget* parent, SendAgainHook sendAgain)
    : QWidget(parent, Qt::Window), log_(log), sendAgain_(std::move(sendAgain)) {
  setObjectName("ExchangeWindow");
  setWindowTitle("Exchanges of this run");
  resize(760, 480);
  KeepWindowPlace(this);
  auto* layout = new QVBoxLayout(this);
  auto* splitter = new QSplitter(Qt::Vertical, this);
  layout->addWidget(splitter);

  Table = new QTableWidget(0, kColumns, splitter);
  Table->setObjectName("ExchangeTable");
  Table->setHorizontalHeaderLabels({"#", "Time", "Function", "HTTP", "Result", "Total ms", "Reply size", "State"});
  Table->verticalHeader()->setVisible(false);
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->horizontalHeader()->setStretchLastSection(true);
  Details = new QPlainTextEdit(splitter);
  Details->setObjectName("ExchangeDetails");
  Details->setReadOnly(true);
  Details->setLineWrapMode(QPlainTextEdit::NoWrap);
  Details->setFont(QFont("DejaVu Sans Mono"));
  splitter->setSizes({220, 260});

  auto* buttons = new QHBoxLayout;
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelExchange");
  CancelAllButton = new QPushButton("Cancel all", this);
  CancelAllButton->setObjectName("CancelAllExchanges");
  LimitsButton = new QPushButton("Settings…", this);
  LimitsButton->setObjectName("EditSettings");
  SendAgainButton = new QPushButton("Send again", this);
  SendAgainButton->setObjectName("SendAgain");
  SendAgainButton->setToolTip("The same request once more, with the current session token where it carried one");
  SendAgainButton->setVisible(static_cast<bool>(sendAgain_));
  ExactText = new QCheckBox("Exact text", this);
  ExactText->setObjectName("ExactText");
  ExactText->setToolTip("The request and reply as sent and received, rather than indented");
  buttons->addWidget(SendAgainButton);
  buttons->addWidget(CancelButton);
  buttons->addWidget(CancelAllButton);
  buttons->addWidget(ExactText);
  buttons->addStretch();
  buttons->addWidget(LimitsButton);
  layout->addLayout(buttons);

  connect(Table, &QTableWidget::itemSelectionChanged, this, [this] { ShowDetails(); });
  // A request in flight is looked at again now and then: what it sent shows
  // once it has gone out.
  auto* poll = new QTimer(this);
  connect(poll, &QTimer::timeout, this, [this] {
    if (isVisible() && log_.InFlight() > 0) ShowDetails();
  });
  poll->start(250);
  connect(CancelButton, &QPushButton::clicked, this, [this] {
    if (const std::uint64_t sequence = SelectedSequence()) log_.Cancel(sequence);
    Refresh();
  });
  connect(CancelAllButton, &QPushButton::clicked, this, [this] {
    log_.CancelAll();
    Refresh();
  });
  connect(LimitsButton, &QPushButton::clicked, this, [this] { console::EditSettings(this); });
  connect(ExactText, &QCheckBox::toggled, this, [this] { ShowDetails(); });
  connect(SendAgainButton, &QPushButton::clicked, this, [this] {
    const std::uint64_t sequence = SelectedSequence();
    // The entry is copied: sending adds to the log the entry lives in.
    if (const core::ExchangeEntry* entry = sequence ? log_.Find(sequence) : nullptr; entry && sendAgain_)
      sendAgain_(core::ExchangeEntry(*entry));
  });
}

std::uint64_t ExchangeWindow::SelectedSequence() const {
  const int row = Table->currentRow();
  if (row < 0 || row >= static_cast<int>(log_.Entries().size())) return 0;
  return log_.Entries()[static_cast<std::size_t>(row)].sequence;
}

void ExchangeWindow::Refresh() {
  const auto& entries = log_.Entries();
  Table->setRowCount(static_cast<int>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const core::ExchangeEntry& e = entries[i];
    const bool cancelling = e.state == qor::ExchangeState::InFlight && e.cancel && e.cancel->IsCancelled();
    QStringList cells(kColumns);
    cells[kNumber] = QString::number(e.sequence);
    cells[kTime] = TimeOf(e.started);
    cells[kFunction] = FromLocal8(e.function);
    cells[kState] = cancelling ? "cancelling" : qor::StateName(e.state);
    if (e.record) {
      cells[kHttp] = e.record->httpStatus ? QString::number(e.record->httpStatus) : QString();
      cells[kResult] = QString::number(e.record->resultCode);
      cells[kTotal] = QString::number(e.record->elapsedMs, 'f', 0);
      cells[kSize] = QString::fromStdString(core::SizesText(e.record->bytesReceived, e.replyBytes));
    }
    for (int c = 0; c < kColumns; ++c) {
      QTableWidgetItem* item = Table->item(static_cast<int>(i), c);
      if (!item) {
        item = new QTableWidgetItem;
        Table->setItem(static_cast<int>(i), c, item);
      }
      if (item->text() != cells[c]) item->setText(cells[c]);
    }
  }
  if (Table->currentRow() < 0 && Table->rowCount() > 0) Table->selectRow(Table->rowCount() - 1);
  Table->resizeColumnsToContents();
  CancelAllButton->setEnabled(log_.InFlight() > 0);
  ShowDetails();
}

void ExchangeWindow::ShowDetails() {
  const std::uint64_t sequence = SelectedSequence();
  const core::ExchangeEntry* entry = sequence ? log_.Find(sequence) : nullptr;
  CancelButton->setEnabled(entry && entry->state == qor::ExchangeState::InFlight);
  SendAgainButton->setEnabled(entry != nullptr);
  const QString text = entry ? DetailsOf(*entry, ExactText->isChecked()) : QString();
  if (Details->toPlainText() != text) Details->setPlainText(text);
}

}  // namespace console
