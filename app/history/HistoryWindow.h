#pragma once

#include <QAbstractTableModel>
#include <QWidget>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/HistoryStore.h"
#include "common/NameValueList.h"

class QCheckBox;
class QComboBox;
class QTimer;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QVBoxLayout;
class QTabWidget;
class QTreeView;
namespace storesim {
class StoreSimulator;
struct RecordedExchange;
}
namespace console {

class OutlineModel;
class TReplyMemo;
struct PreparedEntry;

// The rows of the history, the newest start first, fetched a page at a time
// as the view scrolls; bodies are never read here.
class HistoryModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  // kNumber is the entry's id in the history, which stays; kAnswer the
  // service's answer code (or fault code), kResult the worker's own code.
  enum Column { kNumber, kStarted, kFunction, kUrl, kHttp, kAnswer, kResult, kTotal, kSize, kState, kEnvironment, kColumns };
  void Reset(history::HistoryStore* store, history::HistoryFilter filter);
  // Every row at once (a text search finds them all off the user-interface thread).
  void SetRows(std::vector<history::HistoryRow> rows);
  const history::HistoryRow* RowAt(int row) const;
  std::int64_t Total() const { return total_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

 private:
  history::HistoryStore* store_ = nullptr;
  history::HistoryFilter filter_;
  std::vector<history::HistoryRow> rows_;
  std::int64_t total_ = 0;
};

// Every exchange kept, searchable; one selected shows its request, reply (as
// text and outline), headers and timing, and can be sent again. An entry is
// read and made ready for the screen on a helper thread, as a reply is (an
// entry may hold tens of megabytes); the window only swaps it in.
class HistoryWindow final : public QWidget {
  Q_OBJECT
 public:
  using LoadIntoForm = std::function<void(const history::HistoryEntry&)>;
  // `sendAgain` sends the entry's request once more (none: no such button).
  HistoryWindow(std::string path, LoadIntoForm load, QWidget* parent, LoadIntoForm sendAgain = nullptr);
  ~HistoryWindow() override;

  // Opens the store (once) and lists the rows for the filter; with a search
  // text they are found on a helper thread (Searching() meanwhile).
  void Refresh();
  bool Searching() const { return searching_; }
  // A filter's date as the store compares it ("2026-12-16", or with a time
  // "2026-12-16T08:30:00"); empty for an empty field, nothing when invalid.
  static std::optional<std::string> DateBound(const QString& text);
  // The selected entry once it is on show; nothing when none is selected or
  // while it loads. Its reply's bytes are in ShownReply(), not copied here.
  const std::optional<history::HistoryEntry>& Selected() const { return shown_; }
  std::shared_ptr<const std::string> ShownReply() const { return shownReply_; }
  // An entry is being read for the selection.
  bool Loading() const { return loading_ != 0; }

  QComboBox* FunctionFilter = nullptr;
  QLineEdit* TextFilter = nullptr;
  QLineEdit* FromFilter = nullptr;
  QLineEdit* ToFilter = nullptr;
  QCheckBox* FailuresOnly = nullptr;  // only exchanges that failed, by any code
  QLabel* FromError = nullptr;  // beside its field while the date is invalid
  QLabel* ToError = nullptr;
  QTableView* Table = nullptr;
  HistoryModel* Model = nullptr;
  QTabWidget* Tabs = nullptr;
  TReplyMemo* RequestText = nullptr;
  TReplyMemo* ReplyText = nullptr;
  QTreeView* OutlineView = nullptr;
  OutlineModel* Outline = nullptr;
  QPlainTextEdit* TimingText = nullptr;
  QLabel* Status = nullptr;
  QPushButton* LoadButton = nullptr;
  QPushButton* CopyQorCallButton = nullptr;
  QPushButton* CopyCurlButton = nullptr;
  QPushButton* SaveReplyButton = nullptr;
  QPushButton* ClearButton = nullptr;
  QPushButton* DeleteButton = nullptr;
  QPushButton* SendAgainButton = nullptr;
  QPushButton* SaveScenarioButton = nullptr;
  QPushButton* CompareButton = nullptr;
  QPushButton* ServeButton = nullptr;
  // Off: the request and reply indented; on: as sent and received.
  QCheckBox* ExactText = nullptr;

  // Deletes the selected rows from the history (the button asks first).
  void DeleteSelected();
  // Writes the selected reply to `file` as UTF-8 bytes; false on failure.
  bool SaveReply(const QString& file) const;

  // The templates the console's functions are filled from (Save as scenario).
  qor::NameValueList Templates;
  // What a copied command ends with: whether its values are real (none: nothing).
  std::function<std::string()> CommandNote;
  // The ids of the selected rows, oldest request first.
  std::vector<std::int64_t> SelectedIds() const;
  // Writes the selected exchanges to `file` as a scenario, each reply kept
  // as a baseline beside it when `baselines`; read and written on a helper
  // thread, then ScenarioSaved.
  void SaveScenario(const QString& file, bool baselines);
  // Compares the replies of the two selected rows (older left) in the
  // comparison window; false unless two are selected.
  bool CompareSelected();
  // "Serve these rows": a replay of the selected rows' answers on a free
  // port of 127.0.0.1 in this process (the one before it stops), offered
  // as an environment of that URL. The rows are read on a helper thread;
  // ServingAt tells the outcome (an empty URL: none, the status says why).
  // False when no row is selected. ServingUrl() is its URL while it serves.
  bool ServeSelected();
  QString ServingUrl() const { return servingUrl_; }

 signals:
  // The selected entry (or nothing) is on show.
  void EntryShown();
  // The list shows the rows of the filters (a search is done).
  void ListShown();
  // A scenario was written (`error` empty) or not.
  void ScenarioSaved(const QString& file, const QString& error);
  // A replay of rows serves at `url`, kept as the environment `name`; both
  // empty when it could not start.
  void ServingAt(const QString& name, const QString& url);

 private:
  void MakeFilters(QVBoxLayout* layout);
  void MakeViews(QVBoxLayout* layout);
  void MakeButtons(QVBoxLayout* layout, bool canSendAgain);
  void ConnectFilters();
  void ConnectDeletion();
  void ConnectActions(LoadIntoForm sendAgain);
  void ShowSelected();
  void Serve(std::vector<storesim::RecordedExchange> exchanges, std::size_t left, const QString& error);
  void ShowPrepared(std::int64_t id, PreparedEntry prepared);
  void ShowNothing();
  void ShowTexts();
  void ListRows(std::uint64_t generation, std::vector<history::HistoryRow> rows, const std::string& error);
  void AskAndSaveScenario();
  void AfterListing();
  // The filters; nothing while a date is invalid (its field says so).
  std::optional<history::HistoryFilter> Filter() const;

  std::string path_;
  LoadIntoForm load_;
  std::unique_ptr<history::HistoryStore> store_;
  // The entry on show, loaded once per selection; the buttons act on it.
  std::optional<history::HistoryEntry> shown_;
  std::shared_ptr<const std::string> shownReply_;
  std::int64_t loading_ = 0;  // the id being read; 0: none
  // The texts of the entry on show, exact and indented.
  std::shared_ptr<const PreparedEntry> texts_;
  // The newest search; an older one still running is told to stop.
  std::uint64_t generation_ = 0;
  std::shared_ptr<std::atomic<bool>> stopSearch_;
  bool searching_ = false;
  QTimer* typing_ = nullptr;
  std::unique_ptr<storesim::StoreSimulator> serving_;
  QString servingUrl_;
};

}  // namespace console
