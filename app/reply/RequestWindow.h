#pragma once

#include <QString>
#include <QWidget>

#include <memory>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class TForm1;

namespace console {

// The SOAP request the next Execute sends, as XML: what the form would build
// now, followed as the form changes, or edited by hand, which the window marks
// plainly. Execute then sends the edited text as it stands (its argument is
// what the exchanges, the history and the copied commands carry); a text that
// is not well-formed XML is refused before anything is sent. "Use the form's"
// goes back to what the form builds. A password shows as ******** and is put
// back only when the request goes.
class RequestWindow final : public QWidget {
  Q_OBJECT
 public:
  explicit RequestWindow(TForm1& form);

  // Reads the form again; the text follows it unless edited.
  void Refresh();
  // The text differs from what the form would send.
  bool Edited() const;
  // For Execute: the request to send, with the password put back, and the
  // argument it carries (`maskedArgument` the same with the password masked);
  // null and `error` when the text cannot be sent.
  std::shared_ptr<const std::string> RequestToSend(std::string& argument, std::string& maskedArgument,
                                                   std::string& error);
  void ShowProblem(const QString& problem);
  // Back to what the form builds.
  void UseForm();

  QPlainTextEdit* Text = nullptr;
  QLabel* Mark = nullptr;
  QPushButton* UseFormButton = nullptr;
  QPushButton* ExecuteButton = nullptr;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void UpdateMark();
  TForm1& form_;
  QString shown_;     // what the form builds, as shown (password masked)
  std::string real_;  // the same with the password
  QString problem_;
  QString editedFor_;  // the function the text was edited for
};

}  // namespace console
