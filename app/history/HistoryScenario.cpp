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
#include "app/widgets/FileDialogs.h"
#include "common/BackgroundJobs.h"
#include "app/history/HistoryWindow.h"
#include "runner/format/ScenarioWriter.h"
#include "app/settings/Environments.h"
#include "simulator/StoreSimulator.h"
#include "simulator/record/HistoryReplay.h"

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
  const QString file = console::AskSaveFileName(this, "Save as scenario", "scenario.qor", "Scenarios (*.qor)");
  if (file.isEmpty()) return;
  const bool baselines =
      QMessageBox::question(this, "Save as scenario",
                            "Keep each reply as a baseline the scenario compares with (in a folder \"baselines\" beside "
                            "the file)?") == QMessageBox::Yes;
  Status->setText("Saving the scenario…");
  SaveScenario(file, baselines);
}

}  // namespace console

namespace console {

bool HistoryWindow::ServeSelected() {
  const std::vector<std::int64_t> ids = SelectedIds();
  if (ids.empty()) {
    Status->setText("Select the rows to serve");
    return false;
  }
  // The rows may hold big replies: read on a helper thread, with a store of
  // its own, then served from here.
  Status->setText(QString("Reading %1 rows to serve…").arg(ids.size()));
  auto work = [path = path_, ids, window = QPointer<HistoryWindow>(this)] {
    auto exchanges = std::make_shared<std::vector<storesim::RecordedExchange>>();
    std::size_t left = 0;
    QString error;
    try {
      history::HistoryStore store(path);
      std::vector<history::HistoryEntry> entries;
      for (const std::int64_t id : ids)
        if (auto entry = store.Load(id)) entries.push_back(std::move(*entry));
      *exchanges = storesim::ExchangesOfHistory(entries, left);
    } catch (const std::exception& e) {
      error = QString::fromLocal8Bit(e.what());
    }
    QMetaObject::invokeMethod(
        qApp,
        [window, exchanges, left, error] {
          if (window) window->Serve(std::move(*exchanges), left, error);
        },
        Qt::QueuedConnection);
  };
  try {
    qor::Jobs().Start(std::move(work));
  } catch (const std::system_error&) {
    work();
  }
  return true;
}

void HistoryWindow::Serve(std::vector<storesim::RecordedExchange> exchanges, std::size_t left, const QString& error) {
  if (!error.isEmpty()) {
    Status->setText(error);
    emit ServingAt({}, {});
    return;
  }
  if (exchanges.empty()) {
    Status->setText("None of the selected rows holds an answer to serve");
    emit ServingAt({}, {});
    return;
  }
  const std::size_t count = exchanges.size();
  storesim::SimulatorOptions options;
  options.port = 0;
  options.quiet = true;
  options.threads = 2;
  options.replay = std::make_shared<storesim::ReplayBook>(std::move(exchanges), storesim::ReplaySettings{});
  // A miss is told where the operator looks.
  QPointer<QLabel> status = Status;
  options.log = [status](std::string_view line) {
    const QString text = QString::fromUtf8(line.data(), static_cast<int>(line.size()));
    QMetaObject::invokeMethod(qApp, [status, text] {
      if (status) status->setText(text);
    });
  };
  if (serving_) serving_->Stop();
  serving_.reset();
  servingUrl_.clear();
  auto sim = std::make_unique<storesim::StoreSimulator>(std::move(options));
  int port = 0;
  try {
    port = sim->Start();
  } catch (const std::exception& e) {
    Status->setText(QString("The replay could not start: ") + QString::fromLocal8Bit(e.what()));
    emit ServingAt({}, {});
    return;
  }
  serving_ = std::move(sim);
  servingUrl_ = QString("http://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(storesim::kServicePath.data(),
                                                                                        static_cast<int>(storesim::kServicePath.size())));
  // Offered as an environment, kept beside the operator's own.
  const QString name = QString("Replay of %1 rows (port %2)").arg(count).arg(port);
  std::vector<runner::Environment> all = LoadEnvironments();
  runner::Environment e;
  e.name = name.toStdString();
  e.url = servingUrl_.toStdString();
  all.push_back(std::move(e));
  SaveEnvironments(all);
  Status->setText(QString("Serving %1 of the selected rows at %2%3 (environment \"%4\")")
                      .arg(count)
                      .arg(servingUrl_)
                      .arg(left ? QString("; %1 without an answer left out").arg(left) : QString())
                      .arg(name));
  emit ServingAt(name, servingUrl_);
}

}  // namespace console
