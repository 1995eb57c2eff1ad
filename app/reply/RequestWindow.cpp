/*
 * Shows the request the form would send, lets it be edited, and hands an edited one over with the
 * password restored. Refresh builds the request twice, real_ with the password and shown_ with it
 * masked, and overwrites the text box only while its text equals shown_. RequestToSend refreshes
 * first, then uses the place where the two versions differ to put the password into the copy to
 * send. A refusal stays in problem_ until the text changes, UseForm runs or a request is handed
 * over.
 */
#include "app/reply/RequestWindow.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "service/ExchangeRecord.h"
#include "app/settings/ConsoleSettings.h"
#include "app/widgets/LocalText.h"
#include "core/RequestEnvelope.h"
#include "app/form/TestQORForm.h"

namespace console {

RequestWindow::RequestWindow(TForm1& form) : QWidget(&form, Qt::Window), form_(form) {
  setObjectName("RequestWindow");
  setWindowTitle("Request");
  resize(720, 380);
  KeepWindowPlace(this);
  auto* layout = new QVBoxLayout(this);
  Mark = new QLabel(this);
  Mark->setObjectName("RequestMark");
  Mark->setTextFormat(Qt::PlainText);
  Mark->setWordWrap(true);
  layout->addWidget(Mark);
  Text = new QPlainTextEdit(this);
  Text->setObjectName("RequestText");
  Text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  QFont font("monospace");
  font.setStyleHint(QFont::TypeWriter);
  Text->setFont(font);
  layout->addWidget(Text, 1);
  auto* buttons = new QHBoxLayout;
  UseFormButton = new QPushButton("Use the form's", this);
  UseFormButton->setToolTip("Back to the request the form builds from its function and values");
  ExecuteButton = new QPushButton("Execute", this);
  ExecuteButton->setToolTip("As the form's Execute: sends this request");
  buttons->addWidget(UseFormButton);
  buttons->addStretch(1);
  buttons->addWidget(ExecuteButton);
  layout->addLayout(buttons);
  connect(UseFormButton, &QPushButton::clicked, this, &RequestWindow::UseForm);
  connect(ExecuteButton, &QPushButton::clicked, &form_, [this] { form_.Button1Click(); });
  connect(Text, &QPlainTextEdit::textChanged, this, [this] {
    problem_.clear();
    // Only the first edit records the function, so picking another one later leaves editedFor_
    // naming the one the text was written for.
    if (Edited() && editedFor_.isEmpty()) editedFor_ = form_.ComboBox1->currentText();
    UpdateMark();
  });
  // The form's changes are followed while nothing is edited here.
  connect(form_.ComboBox1, &QComboBox::currentIndexChanged, this, [this] { Refresh(); });
  for (QLineEdit* edit : {form_.UserName, form_.Password, form_.URL})
    connect(edit, &QLineEdit::textChanged, this, [this] { Refresh(); });
}

void RequestWindow::Refresh() {
  const std::string function = ToLocal8(form_.ComboBox1->currentText());
  // Must be taken before shown_ is rebuilt: compared with the new shown_, an untouched text would
  // look edited and stop following the form.
  const bool edited = Edited();
  real_ = core::RequestEnvelope(function, form_.GridArgument(false));
  shown_ = QString::fromUtf8(core::RequestEnvelope(function, form_.GridArgument(true)));
  if (!edited) {
    // Without the blocker the textChanged handler would run and clear problem_, although nobody
    // has edited the text.
    const QSignalBlocker quiet(Text);
    Text->setPlainText(shown_);
    editedFor_.clear();
  }
  UpdateMark();
}

bool RequestWindow::Edited() const { return Text->toPlainText() != shown_; }

void RequestWindow::UseForm() {
  problem_.clear();
  editedFor_.clear();
  Text->setPlainText(shown_);
  UpdateMark();
}

void RequestWindow::ShowProblem(const QString& problem) {
  problem_ = problem;
  UpdateMark();
  show();
  raise();
}

// Null has two meanings: with `error` untouched the text is unedited and the form's own request
// applies, with `error` set the edited text is refused.
std::shared_ptr<const std::string> RequestWindow::RequestToSend(std::string& argument, std::string& maskedArgument,
                                                                std::string& error) {
  // The form's values may have changed since the text was taken.
  Refresh();
  if (!Edited()) return nullptr;
  // A request edited for one function is not sent as another's: the reply
  // would be read as the wrong one's.
  if (!editedFor_.isEmpty() && editedFor_ != form_.ComboBox1->currentText()) {
    // Worded to follow "the edited request", which UpdateMark puts before problem_.
    error = "was written for " + ToLocal8(editedFor_) + ", and the form now calls " +
            ToLocal8(form_.ComboBox1->currentText()) + " (pick " + ToLocal8(editedFor_) + " again, or use the form's)";
    return nullptr;
  }
  std::string text = Text->toPlainText().toStdString();
  // The password goes back where the form's request holds it: the part
  // where the real and the shown request differ.
  const std::string shown = shown_.toStdString();
  // For shown "<p>********</p>" and real "<p>abc</p>", head is 3 and tail 4, which leaves
  // "********" and "abc" as the differing parts.
  std::size_t head = 0;
  while (head < shown.size() && head < real_.size() && shown[head] == real_[head]) ++head;
  std::size_t tail = 0;
  // The tail may not reach back into the head. With "aaa" and "aa" the head is 2 and the tail must
  // stay 0, or the lengths below would wrap around.
  while (tail < shown.size() - head && tail < real_.size() - head &&
         shown[shown.size() - 1 - tail] == real_[real_.size() - 1 - tail])
    ++tail;
  const std::string maskedPart = shown.substr(head, shown.size() - head - tail);
  const std::string realPart = real_.substr(head, real_.size() - head - tail);
  // `text` keeps the mask, since maskedArgument is read from it further down.
  std::string sent = text;
  // The search resumes after the inserted password, so a password that itself contains the mask is
  // not replaced again without end.
  if (maskedPart == qor::kMask)
    for (std::size_t at = 0; (at = sent.find(maskedPart, at)) != std::string::npos; at += realPart.size())
      sent.replace(at, maskedPart.size(), realPart);
  std::string problem;
  const auto parameter = core::ArgumentOfEnvelope(sent, problem);
  const auto shownParameter = core::ArgumentOfEnvelope(text, problem);
  if (!parameter || !shownParameter) {
    error = "is not a SOAP request: " + problem;
    return nullptr;
  }
  argument = *parameter;
  maskedArgument = *shownParameter;
  problem_.clear();
  UpdateMark();
  return std::make_shared<const std::string>(std::move(sent));
}

// A refusal outranks the edited state in the label, while the button depends on Edited() alone.
void RequestWindow::UpdateMark() {
  if (!problem_.isEmpty()) {
    Mark->setText("Not sent: the edited request " + problem_);
    Mark->setStyleSheet("color: #b00000; font-weight: bold;");
  } else if (Edited()) {
    Mark->setText("Edited: Execute sends this text as it stands, not what the form builds");
    Mark->setStyleSheet("color: #b05a00; font-weight: bold;");
  } else {
    Mark->setText("What Execute sends now, built from the form");
    Mark->setStyleSheet({});
  }
  UseFormButton->setEnabled(Edited());
}

// Activation changes arrive on losing focus too, hence the isActiveWindow test.
void RequestWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The grid's values are read again when the window comes to the front.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) Refresh();
}

}  // namespace console
