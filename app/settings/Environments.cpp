/*
 * Keeps the environments and the name of the chosen one in QSettings, and puts the chosen one to
 * use. Loading and saving both pass through WithoutPasswords, so the same entries are dropped in
 * either direction. EnvironmentChooser holds no list of its own: it reads the settings again on
 * each refresh or choice, then hands the chosen environment to its callback. TlsForCall prepares
 * the form's current TLS settings for a call and asks for a passphrase when needed, keeping it in
 * the form and not in the settings.
 */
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
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"

namespace console {

namespace {

// The first and last entries of the box; the click handler tells them by position, not by text.
constexpr const char* kNone = "No environment";
constexpr const char* kEdit = "Edit environments…";

}  // namespace

// One table of keys serves both loading and saving, so the two cannot drift apart. The pointers
// lead into `tls` and are good only while it lives. Changing a key orphans what was saved under
// it.
std::vector<std::pair<QString, std::string*>> TlsFields(qor::TlsSettings& tls) {
  return {{"cacert", &tls.caFile}, {"capath", &tls.caPath}, {"cert", &tls.certFile}, {"key", &tls.keyFile},
          {"pin", &tls.pin},       {"min", &tls.minVersion}, {"ciphers", &tls.ciphers}};
}

// Works on its own copy, so the caller's environment stays whole. Unfit values are dropped without
// a message; username passes, as it is an ordinary value.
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
      // Split at the first '=', so "filter=a=b" gives the name filter and the value a=b. A line
      // with no '=' or with nothing before it is skipped.
      if (eq > 0) e.values.emplace_back(ToLocal8(line.left(eq)), ToLocal8(line.mid(eq + 1)));
    }
    // The group lies inside the array element, as in environments/1/tls/cacert, and must be closed
    // before the next index is set. A missing key reads as empty, which means not set.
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
  // The old array goes first: empty TLS fields are not written below, so a former value would
  // otherwise come back at the next load.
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
    // TlsFields needs an object it may point into for writing, and e is const.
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

EnvironmentChooser::EnvironmentChooser(QWidget* parent, const QRect& place, Use use, std::function<void()> edit)
    : QObject(parent), use_(std::move(use)), edit_(std::move(edit)) {
  box_ = new QComboBox(parent);
  box_->setObjectName("EnvironmentBox");
  box_->setGeometry(place);
  box_->setFocusPolicy(Qt::TabFocus);  // after the query box's own controls (SetTabOrder)
  // activated comes from the operator's choice and not from setCurrentIndex, so Refresh cannot set
  // off a choice.
  connect(box_, &QComboBox::activated, this, [this](int index) {
    // The box stays on this entry until a Refresh moves it back.
    if (index == box_->count() - 1) {
      if (edit_) edit_();
      return;
    }
    Choose(index == 0 ? QString() : box_->itemText(index));
  });
  // Fills the box without using or saving anything; the remembered choice is not applied here.
  Refresh({});
}

void EnvironmentChooser::Refresh(const QString& chosen) {
  const QSignalBlocker quiet(box_);
  box_->clear();
  box_->addItem(kNone);
  for (const runner::Environment& e : LoadEnvironments()) box_->addItem(FromLocal8(e.name));
  box_->addItem(kEdit);
  const int at = chosen.isEmpty() ? 0 : box_->findText(chosen, Qt::MatchExactly);
  // With two environments the box has four entries and 1 and 2 are valid. A name not found (-1),
  // or one that matches the last entry, falls back to 0.
  box_->setCurrentIndex(at > 0 && at < box_->count() - 1 ? at : 0);
  box_->setToolTip(box_->currentIndex() > 0
                       ? "Environment in use: " + box_->currentText() +
                             " (the URL and user name it sets; $NAME in a grid value takes its value)"
                       : QString("No environment: the URL, user name and grid values are as typed"));
}

// An empty or unknown name leaves `chosen` at its defaults, so the box shows none, the saved
// choice is removed and the callback gets an empty environment.
void EnvironmentChooser::Choose(const QString& name) {
  runner::Environment chosen;
  for (const runner::Environment& e : LoadEnvironments())
    if (!name.isEmpty() && FromLocal8(e.name) == name) chosen = e;
  Refresh(FromLocal8(chosen.name));
  SaveChosenEnvironment(FromLocal8(chosen.name));
  if (use_) use_(chosen);
}

void RefreshEnvironmentBox(TForm1& form, const QString& chosen) { form.Environments->Refresh(chosen); }

void ChooseEnvironment(TForm1& form, const QString& name) { form.Environments->Choose(name); }

// False means the call must not go out; the reason then stands in the form's reply line.
// Passphrase and insecure are reset first, so neither can come from the environment.
bool TlsForCall(TForm1& form, qor::TlsSettings& tls) {
  tls = form.CurrentEnvironment.tls;
  tls.passphrase.clear();
  tls.insecure = false;
  if (!tls.Any()) return true;
  // The line break keeps the pair distinct: "a" with "bc" and "ab" with "c" would otherwise share
  // a passphrase.
  const std::string which = tls.certFile + '\n' + tls.keyFile;
  if (const auto kept = form.CertPasswords.find(which); kept != form.CertPasswords.end()) tls.passphrase = kept->second;
  const auto refuse = [&form](const std::string& why) {
    form.ReplyLine->setText("Not sent: " + FromLocal8(why));
    form.ReplyLine->setStyleSheet("color: #b00000;");
    return false;
  };
  // At most two prompts: a failure at asked 0 and 1 brings one each, at asked 2 the call is
  // refused. A passphrase kept from earlier is tried before the first.
  for (int asked = 0;; ++asked) {
    // The error text also decides whether to prompt, so its wording matters to the test below.
    const auto why = qor::CheckTlsSettings(tls);
    if (!why) break;
    // Only a key or token that wants its passphrase or PIN is asked about;
    // a wrong one is asked again once, then refused.
    const bool wantsSecret = !tls.certFile.empty() &&
                             (why->find(qor::kCertPasswordVariable) != std::string::npos ||
                              why->find("(as given)") != std::string::npos);
    if (!wantsSecret || asked >= 2) {
      // The rejected passphrase is forgotten, so the next call does not start with it.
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
    // Stored before it has been checked; the next turn of the loop does that.
    form.CertPasswords[which] = tls.passphrase;
  }
  return true;
}

}  // namespace console
