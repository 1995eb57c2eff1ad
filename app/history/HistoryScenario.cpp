// The history's "Save as scenario…": selected exchanges become a .qor file.
#include <QApplication>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTableView>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/compare/CompareWindow.h"
#include "common/BackgroundJobs.h"
#include "app/history/HistoryWindow.h"
#include "runner/format/ScenarioWriter.h"

namespace console {

namespace {

namespace fs = std::filesystem;

bool WriteText(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Reads the entries and writes the files; an error text, empty when done.
std::string WriteScenarioFiles(const std::string& store, const std::vector<std::int64_t>& ids,
                               const qor::NameValueList& templates, const fs::path& file, bool baselines) {
  try {
    // A connection of this thread's own, as an entry shown is read.
    history::HistoryStore history(store);
    std::vector<runner::RecordedCall> calls;
    for (std::int64_t id : ids) {
      std::optional<history::HistoryEntry> entry = history.Load(id);
      if (!entry) continue;
      calls.push_back({entry->row.function, entry->row.url, std::move(entry->argument), std::move(entry->reply),
                       entry->replyCut});
    }
    if (calls.empty()) return "No exchange selected";
    runner::ScenarioWriteOptions options;
    options.name = file.stem().string();
    if (baselines) options.baselineFolder = "baselines";
    const runner::WrittenScenario written = runner::WriteScenario(calls, templates, options);
    if (written.calls == 0) return "None of the selected exchanges fits its function's template";
    for (const auto& [name, text] : written.baselines)
      if (!WriteText(file.parent_path() / name, text)) return "Could not write " + (file.parent_path() / name).string();
    if (!WriteText(file, written.text)) return "Could not write " + file.string();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

std::vector<std::int64_t> HistoryWindow::SelectedIds() const {
  std::vector<const history::HistoryRow*> rows;
  for (const QModelIndex& index : Table->selectionModel()->selectedRows())
    if (const history::HistoryRow* row = Model->RowAt(index.row())) rows.push_back(row);
  // Request order: by start, then as they were kept.
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
    return a->startedAt != b->startedAt ? a->startedAt < b->startedAt : a->id < b->id;
  });
  std::vector<std::int64_t> ids;
  for (const auto* row : rows) ids.push_back(row->id);
  return ids;
}

void HistoryWindow::SaveScenario(const QString& file, bool baselines) {
  const std::vector<std::int64_t> ids = SelectedIds();
  auto work = [path = path_, ids, templates = Templates, target = fs::path(file.toStdString()), baselines,
               window = QPointer<HistoryWindow>(this), file] {
    const QString error = QString::fromLocal8Bit(WriteScenarioFiles(path, ids, templates, target, baselines));
    QMetaObject::invokeMethod(
        qApp, [window, file, error] { if (window) emit window->ScenarioSaved(file, error); }, Qt::QueuedConnection);
  };
  try {
    qor::Jobs().Start(std::move(work));
  } catch (const std::system_error&) {
    // No thread to be had: written here.
    work();
  }
}

bool HistoryWindow::CompareSelected() {
  const std::vector<std::int64_t> ids = SelectedIds();
  if (ids.size() != 2) return false;
  const auto name = [this](std::int64_t id) {
    for (int r = 0; r < Model->rowCount(); ++r)
      if (const history::HistoryRow* row = Model->RowAt(r); row && row->id == id)
        return QString("#%1 %2 %3").arg(row->id).arg(QString::fromStdString(row->function),
                                                            QString::fromStdString(row->startedAt));
    return QString("#%1").arg(id);
  };
  OpenComparison(this)->Compare(name(ids[0]), name(ids[1]), [path = path_, ids] {
    history::HistoryStore store(path);
    std::pair<std::string, std::string> texts;
    for (auto [id, text] : {std::pair{ids[0], &texts.first}, {ids[1], &texts.second}}) {
      std::optional<history::HistoryEntry> entry = store.Load(id);
      if (!entry) throw std::runtime_error("The exchange is no longer in the history");
      *text = std::move(entry->reply);
    }
    return texts;
  });
  return true;
}

void HistoryWindow::AskAndSaveScenario() {
  if (SelectedIds().empty()) {
    Status->setText("Select the exchanges to repeat first");
    return;
  }
  const QString file = QFileDialog::getSaveFileName(this, "Save as scenario", "scenario.qor", "Scenarios (*.qor)");
  if (file.isEmpty()) return;
  const bool baselines =
      QMessageBox::question(this, "Save as scenario",
                            "Keep each reply as a baseline the scenario compares with (in a folder \"baselines\" beside "
                            "the file)?") == QMessageBox::Yes;
  Status->setText("Saving the scenario…");
  SaveScenario(file, baselines);
}

}  // namespace console
