#pragma once

#include <QPlainTextEdit>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QThread;
class QTimer;

namespace console {

// A scenario file (.qor) as plain text to edit in place: line numbers in a
// margin, and the file read again as qor-run reads it a moment after each
// change, off the user-interface thread, its first fault underlined at its
// line and column with the message beside. Save writes the file whole or not
// at all (beside it, then renamed over it).
class ScenarioEditor final : public QPlainTextEdit {
  Q_OBJECT
 public:
  // `check`, called on the user-interface thread, gives the work that reads a
  // text as the file at a path would be read ("" when it is fine, else
  // "file:line:column: message"); the work runs on another thread, so it
  // holds copies of all it reads.
  using Check = std::function<std::function<std::string()>(std::string path, std::string text)>;
  ScenarioEditor(QWidget* parent, Check check);
  ~ScenarioEditor() override;

  // Shows `text` as the file at `path`, unedited.
  void Load(const QString& path, const QString& text);
  // Writes the text to the file; false and `error` when it cannot.
  bool Save(QString& error);
  bool Edited() const { return document()->isModified(); }
  QString Path() const { return path_; }
  // The fault found in the text as it is now ("" none); after Checked.
  QString Fault() const { return fault_; }
  int FaultLine() const { return faultLine_; }
  int FaultColumn() const { return faultColumn_; }
  // Checks the text now instead of after the pause.
  void CheckNow();

  int NumberWidth() const;
  void PaintNumbers(QPaintEvent* event);

 signals:
  // The text was read: Fault() says what is wrong, if anything.
  void Checked();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Underline();
  void Finished(std::uint64_t job, const std::string& fault);

  Check check_;
  QString path_;
  QWidget* numbers_ = nullptr;
  QTimer* pause_ = nullptr;
  QString fault_;
  int faultLine_ = 0, faultColumn_ = 0;
  std::uint64_t jobs_ = 0;
  std::unique_ptr<QThread> checking_;
  bool again_ = false;  // the text changed while it was being read
};

}  // namespace console
