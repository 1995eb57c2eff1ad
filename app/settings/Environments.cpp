#include "app/settings/Environments.h"

#include <QComboBox>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSignalBlocker>

#include "core/ConsoleLogic.h"
#include "app/settings/ConsoleSettings.h"
#include "app/widgets/LocalText.h"
#include "app/scenarios/ScenarioWindow.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"

namespace console {

namespace {

constexpr const char* kNone = "No environment";
constexpr const char* kEdit = "Edit environments…";

}  // namespace

std::vector<std::pair<QString, std::string*>> TlsFields(qor::TlsSettings& tls) {
  return {{"cacert", &tls.caFile}, {"capath", &tls.caPath}, {"cert", &tls.certFile}, {"key", &tls.keyFile},
          {"pin", &tls.pin},       {"min", &tls.minVersion}, {"ciphers", &tls.ciphers}};
}

runner::Environment WithoutPasswords(runner::Environment e) {
  e.url = runner::UrlWithoutUserInfo(e.url);
  // Paths and names only: a passphrase is never kept, nor --insecure.
  e.tls.passphrase.clear();
  e.tls.insecure = false;
  std::erase_if(e.values, [](const auto& v) {
    return runner::LooksLikePassword(v.first) || core::IsTokenRow(v.first) || !runner::IsValueName(v.first) || v.first == "url" ||
           v.first == "environment" || v.second.find_first_of("\r\n") != std::string::npos;
  });
  return e;
}

std::vector<runner::Environment> LoadEnvironments() {
  QSettings settings;
  std::vector<runner::Environment> all;
  const int size = settings.beginReadArray("environments");
  for (int i = 0; i < size; ++i) {
    settings.setArrayIndex(i);
    runner::Environment e;
    e.name = ToLocal8(settings.value("name").toString());
    e.url = ToLocal8(settings.value("url").toString());
    for (const QString& line : settings.value("values").toStringList()) {
      const qsizetype eq = line.indexOf('=');
      if (eq > 0) e.values.emplace_back(ToLocal8(line.left(eq)), ToLocal8(line.mid(eq + 1)));
    }
    settings.beginGroup("tls");
    for (const auto& [key, field] : TlsFields(e.tls)) *field = ToLocal8(settings.value(key).toString());
    e.tls.noSystemCa = settings.value("nosystemca", false).toBool();
    settings.endGroup();
    // A password put into the file by hand is still never used.
    if (!e.name.empty()) all.push_back(WithoutPasswords(std::move(e)));
  }
  settings.endArray();
  return all;
}

void SaveEnvironments(const std::vector<runner::Environment>& all) {
  QSettings settings;
  settings.remove("environments");
  settings.beginWriteArray("environments", static_cast<int>(all.size()));
  for (int i = 0; i < static_cast<int>(all.size()); ++i) {
    const runner::Environment e = WithoutPasswords(all[static_cast<std::size_t>(i)]);
    settings.setArrayIndex(i);
    settings.setValue("name", FromLocal8(e.name));
    settings.setValue("url", FromLocal8(e.url));
    QStringList values;
    for (const auto& [name, value] : e.values) values << FromLocal8(name) + "=" + FromLocal8(value);
    settings.setValue("values", values);
    runner::Environment copy = e;
    settings.beginGroup("tls");
    for (const auto& [key, field] : TlsFields(copy.tls))
      if (!field->empty()) settings.setValue(key, FromLocal8(*field));
    if (e.tls.noSystemCa) settings.setValue("nosystemca", true);
    settings.endGroup();
  }
  settings.endArray();
  SecureSettings(settings);
}

QString LoadChosenEnvironment() { return QSettings().value("environment").toString(); }

void SaveChosenEnvironment(const QString& name) {
  QSettings settings;
  if (name.isEmpty()) settings.remove("environment");
  else settings.setValue("environment", name);
  SecureSettings(settings);
}

void AddEnvironmentBox(TForm1& form) {
  // Right of the URL box's label, above the URL box's right end: free space
  // between the function selector and the URL box.
  auto* box = new QComboBox(form.GroupBox1);
  box->setObjectName("EnvironmentBox");
  const int left = std::max(form.URLLabel->geometry().right() + 8, 120);
  box->setGeometry(left, 54, form.URL->geometry().right() + 1 - left, 17);
  box->setFocusPolicy(Qt::TabFocus);  // after the query box's own controls (SetTabOrder)
  form.EnvironmentBox = box;
  QObject::connect(box, &QComboBox::activated, &form, [&form, box](int index) {
    if (index == box->count() - 1) {
      EditEnvironments(form);
      return;
    }
    ChooseEnvironment(form, index == 0 ? QString() : box->itemText(index));
  });
  RefreshEnvironmentBox(form, {});
}

void RefreshEnvironmentBox(TForm1& form, const QString& chosen) {
  QComboBox* box = form.EnvironmentBox;
  const QSignalBlocker quiet(box);
  box->clear();
  box->addItem(kNone);
  for (const runner::Environment& e : LoadEnvironments()) box->addItem(FromLocal8(e.name));
  box->addItem(kEdit);
  const int at = chosen.isEmpty() ? 0 : box->findText(chosen, Qt::MatchExactly);
  box->setCurrentIndex(at > 0 && at < box->count() - 1 ? at : 0);
  box->setToolTip(box->currentIndex() > 0
                      ? "Environment in use: " + box->currentText() +
                            " (the URL and user name it sets; $NAME in a grid value takes its value)"
                      : QString("No environment: the URL, user name and grid values are as typed"));
}

void ChooseEnvironment(TForm1& form, const QString& name) {
  form.CurrentEnvironment = {};
  for (const runner::Environment& e : LoadEnvironments())
    if (!name.isEmpty() && FromLocal8(e.name) == name) form.CurrentEnvironment = e;
  RefreshEnvironmentBox(form, FromLocal8(form.CurrentEnvironment.name));
  SaveChosenEnvironment(FromLocal8(form.CurrentEnvironment.name));
  form.ApplyPrivacy();
  if (form.ScenarioView) form.ScenarioView->SetEnvironment(form.CurrentEnvironment);
  const runner::Environment& e = form.CurrentEnvironment;
  if (e.name.empty()) return;
  // The URL and the Login's user name; grid values take an environment's
  // values only where they name them ($NAME), at Execute.
  if (!e.url.empty()) form.URL->setText(FromLocal8(e.url));
  for (const auto& [key, value] : e.values)
    if (key == "username") form.UserName->setText(FromLocal8(value));
}

bool TlsForCall(TForm1& form, qor::TlsSettings& tls) {
  tls = form.CurrentEnvironment.tls;
  tls.passphrase.clear();
  tls.insecure = false;
  if (!tls.Any()) return true;
  const std::string which = tls.certFile + '\n' + tls.keyFile;
  if (const auto kept = form.CertPasswords.find(which); kept != form.CertPasswords.end()) tls.passphrase = kept->second;
  const auto refuse = [&form](const std::string& why) {
    form.ReplyLine->setText("Not sent: " + FromLocal8(why));
    form.ReplyLine->setStyleSheet("color: #b00000;");
    return false;
  };
  for (int asked = 0;; ++asked) {
    const auto why = qor::CheckTlsSettings(tls);
    if (!why) break;
    // Only a key or token that wants its passphrase or PIN is asked about;
    // a wrong one is asked again once, then refused.
    const bool wantsSecret = !tls.certFile.empty() &&
                             (why->find(qor::kCertPasswordVariable) != std::string::npos ||
                              why->find("(as given)") != std::string::npos);
    if (!wantsSecret || asked >= 2) {
      if (asked > 0) form.CertPasswords.erase(which);
      return refuse(*why);
    }
    bool ok = false;
    const QString label = (tls.Pkcs11() ? "PIN of the token " : "Passphrase of ") + FromLocal8(tls.certFile) +
                          (asked ? " (the last one was wrong)" : "") + ":";
    const QString secret = QInputDialog::getText(&form, tls.Pkcs11() ? "Token PIN" : "Certificate passphrase", label,
                                                 QLineEdit::Password, QString(), &ok);
    if (!ok || secret.isEmpty()) return refuse(*why);
    tls.passphrase = ToLocal8(secret);
    form.CertPasswords[which] = tls.passphrase;
  }
  return true;
}

}  // namespace console
