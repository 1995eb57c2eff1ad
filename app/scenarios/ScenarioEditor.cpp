/*
 * Edits a file as text and marks the first fault found in it. Each edit restarts pause_, whose
 * timeout calls CheckNow; that gets the work from check_, runs it on the thread checking_, and
 * Finished turns the fault string into a line, a column and an underline. One reading runs at a
 * time: a check asked for meanwhile sets again_, and Finished then drops the old result and reads
 * the newest text.
 */
#include "app/scenarios/ScenarioEditor.h"

#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextBlock>
#include <QThread>
#include <QTimer>

#include "app/widgets/LocalText.h"

namespace console {

namespace {

// Holds no state of its own and passes its painting back to the editor, because the geometry of
// the text blocks is reached through protected members of QPlainTextEdit.
class NumberMargin final : public QWidget {
 public:
  explicit NumberMargin(ScenarioEditor* editor) : QWidget(editor), editor_(editor) {}
  QSize sizeHint() const override { return {editor_->NumberWidth(), 0}; }

 protected:
  void paintEvent(QPaintEvent* event) override { editor_->PaintNumbers(event); }

 private:
  ScenarioEditor* editor_;
};

// "file:line:column: message" read back: line, column (1-based) and message.
bool SplitFault(const QString& fault, int& line, int& column, QString& message) {
  // The first ":digits:digits: " counts: "a.qor:12:5: unknown word" gives 12, 5 and "unknown
  // word". A fault without a place gives false.
  static const QRegularExpression place(":(\\d+):(\\d+): ");
  const QRegularExpressionMatch m = place.match(fault);
  if (!m.hasMatch()) return false;
  line = m.captured(1).toInt();
  column = m.captured(2).toInt();
  message = fault.mid(m.capturedEnd());
  return true;
}

}  // namespace

ScenarioEditor::ScenarioEditor(QWidget* parent, Check check) : QPlainTextEdit(parent), check_(std::move(check)) {
  setObjectName("ScenarioEditor");
  setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont font("monospace");
  font.setStyleHint(QFont::TypeWriter);
  setFont(font);
  numbers_ = new NumberMargin(this);
  pause_ = new QTimer(this);
  pause_->setSingleShot(true);
  pause_->setInterval(400);
  connect(pause_, &QTimer::timeout, this, &ScenarioEditor::CheckNow);
  connect(this, &QPlainTextEdit::blockCountChanged, this, [this] { setViewportMargins(NumberWidth(), 0, 0, 0); });
  // A scroll moves the numbers by the same distance as the text; any other update repaints just
  // the rows concerned.
  connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
    if (dy) numbers_->scroll(0, dy);
    else numbers_->update(0, rect.y(), numbers_->width(), rect.height());
  });
  // start() on a running timer begins the interval anew, so the check comes 400 ms after the last
  // of several quick edits.
  connect(document(), &QTextDocument::contentsChange, this, [this] { pause_->start(); });
  setViewportMargins(NumberWidth(), 0, 0, 0);
}

ScenarioEditor::~ScenarioEditor() {
  if (checking_) {
    // No result may reach an editor being destroyed, and the thread has to end before its QThread
    // object goes.
    checking_->disconnect(this);
    checking_->wait();
  }
}

void ScenarioEditor::Load(const QString& path, const QString& text) {
  path_ = path;
  setPlainText(text);
  document()->setModified(false);
  // setPlainText has started the pause through contentsChange; checking now stops it, so the
  // loaded text is not read twice.
  CheckNow();
}

bool ScenarioEditor::Save(QString& error) {
  QSaveFile file(path_);
  const QByteArray bytes = toPlainText().toUtf8();
  // The file at path_ stays as it was until commit succeeds, and the document stays modified on
  // failure, so Edited still tells of unsaved text.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    error = file.errorString();
    return false;
  }
  document()->setModified(false);
  return true;
}

void ScenarioEditor::CheckNow() {
  pause_->stop();
  if (checking_) {  // one reading at a time; the newest text is read next
    again_ = true;
    return;
  }
  const std::uint64_t job = ++jobs_;
  auto fault = std::make_shared<std::string>();
  // check_ is called here, while the capture is made; only the work it returns runs on the thread.
  checking_.reset(QThread::create([fault, work = check_(ToLocal8(path_), toPlainText().toStdString())] {
    *fault = work();
  }));
  connect(checking_.get(), &QThread::finished, this, [this, job, fault] {
    checking_->wait();
    // Emptied before Finished, which may call CheckNow: that would otherwise take the ended thread
    // for a running one.
    checking_.reset();
    Finished(job, *fault);
  });
  checking_->start();
}

void ScenarioEditor::Finished(std::uint64_t job, const std::string& fault) {
  if (again_) {
    again_ = false;
    CheckNow();
    return;
  }
  if (job != jobs_) return;
  fault_ = FromLocal8(fault);
  QString message;
  // No fault, or one without a place, leaves line and column at 0, and Underline then marks
  // nothing.
  if (fault_.isEmpty() || !SplitFault(fault_, faultLine_, faultColumn_, message)) faultLine_ = faultColumn_ = 0;
  Underline();
  emit Checked();
}

void ScenarioEditor::Underline() {
  QList<QTextEdit::ExtraSelection> marks;
  const QTextBlock block = document()->findBlockByNumber(faultLine_ - 1);
  if (faultLine_ > 0 && block.isValid()) {
    QTextEdit::ExtraSelection mark;
    mark.format.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    mark.format.setUnderlineColor(QColor(0xd0, 0x00, 0x00));
    mark.format.setToolTip(fault_);
    QTextCursor cursor(block);
    // A block's length counts its end mark, so the column is held within the text: column 40 in a
    // line of 10 characters gives 10, its end.
    const int column = std::clamp(faultColumn_ - 1, 0, std::max(0, block.length() - 1));
    cursor.setPosition(block.position() + column);
    // The word at the fault, or the rest of the line when it ends there.
    const QString rest = block.text().mid(column);
    // "expect x" gives 6, the first word. An index of -1 (no blank follows) or 0 (the fault is on
    // a blank) takes the whole rest, and at least 1.
    int length = static_cast<int>(rest.indexOf(QRegularExpression("\\s")));
    if (length <= 0) length = std::max(1, static_cast<int>(rest.size()));
    cursor.setPosition(cursor.position() + length, QTextCursor::KeepAnchor);
    mark.cursor = cursor;
    marks << mark;
  }
  // Replaces the earlier marks, so an empty list removes them. These selections belong to the
  // view, not the document, and so start no new check.
  setExtraSelections(marks);
}

int ScenarioEditor::NumberWidth() const {
  int digits = 1;
  // One digit more for each power of ten: 12345 lines take 5 digits. Room for at least 3 keeps the
  // text from shifting in short files.
  for (int n = std::max(1, blockCount()); n >= 10; n /= 10) ++digits;
  return 8 + fontMetrics().horizontalAdvance(QLatin1Char('9')) * std::max(3, digits);
}

void ScenarioEditor::PaintNumbers(QPaintEvent* event) {
  QPainter painter(numbers_);
  painter.fillRect(event->rect(), palette().window());
  QTextBlock block = firstVisibleBlock();
  // From here `top` runs in the coordinates of the visible area, and each block's height is added
  // until the rows to repaint are passed.
  int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
  while (block.isValid() && top <= event->rect().bottom()) {
    const int height = qRound(blockBoundingRect(block).height());
    if (block.isVisible() && top + height >= event->rect().top()) {
      const int line = block.blockNumber() + 1;
      painter.setPen(line == faultLine_ ? QColor(0xd0, 0x00, 0x00) : palette().color(QPalette::PlaceholderText));
      painter.drawText(0, top, numbers_->width() - 4, height, Qt::AlignRight, QString::number(line));
    }
    block = block.next();
    top += height;
  }
}

void ScenarioEditor::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  const QRect area = contentsRect();
  numbers_->setGeometry(area.left(), area.top(), NumberWidth(), area.height());
}

}  // namespace console
