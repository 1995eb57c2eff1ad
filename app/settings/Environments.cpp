#include "app/settings/Environments.h"

#include <QComboBox>
#include <QGroupBox>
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

runner::Environment WithoutPasswords(runner::Environment e) {
  e.url = runner::UrlWithoutUserInfo(e.url);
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

}  // namespace console
