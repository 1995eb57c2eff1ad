#include "app/form/CredentialsDialog.h"
#include "app/widgets/LocalText.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

namespace console {

std::optional<qor::HttpCredentials> AskCredentials(const qor::HttpAuthChallenge& challenge, QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName("CredentialsDialog");
  dialog.setWindowTitle(challenge.status == 407 ? "Proxy authentication" : "Authentication");
  auto* form = new QFormLayout(&dialog);
  // The URL and the realm come from outside: shown as they are, never as markup.
  auto* where = new QLabel(FromLocal8(challenge.url + (challenge.realm.empty() ? "" : "\n" + challenge.realm)));
  where->setObjectName("challenge");
  where->setTextFormat(Qt::PlainText);
  form->addRow(where);
  auto* user = new QLineEdit(&dialog);
  user->setObjectName("user");
  auto* password = new QLineEdit(&dialog);
  password->setObjectName("password");
  password->setEchoMode(QLineEdit::Password);
  form->addRow("User name", user);
  form->addRow("Password", password);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);
  for (QLabel* label : dialog.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  // A request cancelled while the dialog is up takes its dialog with it.
  QTimer watch;
  if (challenge.cancel) {
    QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
      if (challenge.cancel->IsCancelled()) dialog.reject();
    });
    watch.start(50);
  }
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return qor::HttpCredentials{ToLocal8(user->text()), ToLocal8(password->text())};
}

}  // namespace console
