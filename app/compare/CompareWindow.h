#pragma once

#include <QAbstractTableModel>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/check/SideBySide.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProcess;
class QPushButton;
class QTimer;
class QTableView;

namespace console {

// The two answers lined up: line numbers and texts of both sides, a row's
// colour saying whether it changed. Reads the result in place.
class SideBySideModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kLeftLine, kLeft, kRightLine, kRight, kColumns };
  void Set(std::shared_ptr<const runner::SideBySide> result);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  QString leftName, rightName;

 private:
  std::shared_ptr<const runner::SideBySide> result_;
};

// Two replies compared as scenarios compare them (attribute order and
// indentation do not count), side by side. Reading and comparing run on a
// helper thread; the window only swaps the result in. F8 and Shift+F8 go to
// the next and previous change; paths typed in the ignore field are marked
// ignored on both sides and the comparison runs again.
class CompareWindow final : public QWidget {
  Q_OBJECT
 public:
  // Gives the two texts; runs on a helper thread and may throw an error
  // whose message the window shows.
  using Load = std::function<std::pair<std::string, std::string>()>;

  explicit CompareWindow(QWidget* parent);
  ~CompareWindow() override;

  void Compare(const QString& leftName, const QString& rightName, Load load);
  // The result on show; null before the first.
  std::shared_ptr<const runner::SideBySide> Result() const { return result_; }
  bool Busy() const { return busy_; }
  // The ignore field's paths: split at blanks outside brackets and quotes.
  static std::vector<std::string> IgnorePaths(const QString& text);

  void NextChange();
  void PreviousChange();

  // "Run on two environments": the scenario file run by qor-run on `urlA`
  // and on `urlB` at once (--against), each with its own login; the steps
  // whose answers differ are listed in AbSteps, the chosen one shown side by
  // side (A left) with this window's navigation. The ignore field's paths
  // are left out of the run's comparison too. `password` fills
  // $env{QOR_PASSWORD} when the process has none. False while a run is
  // under way.
  bool RunOnTwoEnvironments(const QString& file, const QString& urlA, const QString& urlB, const QString& password);
  bool TwoRunning() const;
  // The button's dialogs: a scenario file, environments A and B, and the
  // password when the process has none; then RunOnTwoEnvironments.
  void AskTwoEnvironments();
  // The differing steps of the last such run, as AbSteps lists them.
  int Differences() const { return static_cast<int>(differences_.size()); }
  QPushButton* TwoButton = nullptr;
  QComboBox* AbSteps = nullptr;
  QLabel* AbSummary = nullptr;  // how the last such run went

  QLineEdit* IgnoreField = nullptr;
  QTableView* View = nullptr;
  SideBySideModel* Model = nullptr;
  QLabel* Status = nullptr;
  QPushButton* NextButton = nullptr;
  QPushButton* PreviousButton = nullptr;

 signals:
  // A comparison is on show (or its error in the status).
  void Compared();
  // The first changes are on show: of a big pair, its start compared first
  // (the rest follows, the same rows and more), or the whole comparison.
  void FirstScreen();
  // A run on two environments ended; its differences are listed.
  void TwoEnvironmentsDone();

 private:
  void SizeColumns();
  void Run();
  struct Outcome {
    std::shared_ptr<const std::string> left, right;
    std::shared_ptr<const runner::SideBySide> result;
    std::string error;
  };
  void Show(std::uint64_t generation, Outcome outcome);
  void ShowFirstRows(std::shared_ptr<const runner::SideBySide> first);
  // How much of each canonical form the first screen compares.
  static constexpr std::size_t kFirstScreenBytes = 2 * 1024 * 1024;
  void GoTo(std::size_t row);
  void ReadTwoEvents();
  void ShowDifference(int index);
  struct AbDifference {
    QString title;
    std::shared_ptr<const std::string> a, b;
  };
  std::vector<AbDifference> differences_;
  QProcess* two_ = nullptr;
  QByteArray twoEvents_;
  QString urlA_, urlB_;
  int twoSteps_ = 0;

  std::shared_ptr<const std::string> left_, right_;
  Load load_;
  std::shared_ptr<const runner::SideBySide> result_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_;
  bool busy_ = false;
  bool partialShown_ = false;  // the start of the pair is on show, the whole to come
  QTimer* typing_ = nullptr;
};

// The comparison window of `owner`, made on first use.
CompareWindow* OpenComparison(QWidget* owner);

}  // namespace console
