/*
 * Keeps the exchange time-outs in QSettings as seconds, while the limits themselves hold
 * milliseconds. The dialog starts from the loaded limits and saves only when it is accepted, and
 * each save ends by writing the file out and narrowing its permissions.
 */
#include "ConsoleSettings.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QSettings>

namespace console {

namespace {

// A missing or non-numeric value clears `ok`; the negated comparison also turns NaN away, and the
// upper bound keeps the product well inside 64 bits. Adding 0.5 rounds to the nearest millisecond:
// 1.2346 s becomes 1235 ms, not 1234.
std::chrono::milliseconds ReadSeconds(const QSettings& settings, const char* key, std::chrono::milliseconds fallback) {
  bool ok = false;
  const double seconds = settings.value(key).toDouble(&ok);
  if (!ok || !(seconds >= 0) || seconds > 1e7) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5));
}

double Seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

}  // namespace

qor::ExchangeLimits LoadLimits() {
  const QSettings settings;
  const qor::ExchangeLimits defaults;
  qor::ExchangeLimits limits;
  // Each limit falls back on its own, so one unusable value leaves the other two as stored.
  limits.connect = ReadSeconds(settings, "limits/connectSeconds", defaults.connect);
  limits.idle = ReadSeconds(settings, "limits/idleSeconds", defaults.idle);
  limits.total = ReadSeconds(settings, "limits/totalSeconds", defaults.total);
  return limits;
}

void SaveLimits(const qor::ExchangeLimits& limits) {
  QSettings settings;
  settings.setValue("limits/connectSeconds", Seconds(limits.connect));
  settings.setValue("limits/idleSeconds", Seconds(limits.idle));
  settings.setValue("limits/totalSeconds", Seconds(limits.total));
  SecureSettings(settings);
}

void SecureSettings(QSettings& settings) {
  // The sync comes first so that the permissions are set on a file that has been written out.
  settings.sync();
  const QString path = settings.fileName();
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const QString folder = QFileInfo(path).absolutePath();
  // The owner needs the execute bit to reach the files inside the folder.
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool EditLimits(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName("LimitsDialog");
  dialog.setWindowTitle("Time-outs");
  auto* form = new QFormLayout(&dialog);
  auto* note = new QLabel("Seconds; 0 means no limit.", &dialog);
  form->addRow(note);
  const qor::ExchangeLimits limits = LoadLimits();
  const auto spin = [&](const char* name, std::chrono::milliseconds value) {
    auto* box = new QDoubleSpinBox(&dialog);
    box->setObjectName(name);
    // The range must be set before the value: a spin box starts with a maximum of 99.99 and would
    // cut a limit of 300 s down to it.
    box->setRange(0, 86400);
    box->setDecimals(1);
    box->setSuffix(" s");
    box->setValue(Seconds(value));
    return box;
  };
  QDoubleSpinBox* connect = spin("connect", limits.connect);
  QDoubleSpinBox* idle = spin("idle", limits.idle);
  QDoubleSpinBox* total = spin("total", limits.total);
  form->addRow("Connect", connect);
  form->addRow("Idle (no data sent or received)", idle);
  form->addRow("Whole exchange", total);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);
  if (dialog.exec() != QDialog::Accepted) return false;
  const auto ms = [](QDoubleSpinBox* box) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(box->value() * 1000.0 + 0.5));
  };
  // The three go in by position: connect, idle, total.
  SaveLimits({ms(connect), ms(idle), ms(total)});
  return true;
}

}  // namespace console
