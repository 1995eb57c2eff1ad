/*
 * Keeps the console's choices in QSettings between runs: exchange time-outs, history limits,
 * recent URLs, window places and the main form's state. Values are checked as they are read, and a
 * missing or unusable limit gives way to the default of its structure. Each function that writes
 * ends with SecureSettings, which flushes the values and narrows the file's permissions.
 * EditSettings joins the load and save pairs through a dialog, while WindowPlace works by itself,
 * as an event filter living as long as its window.
 */
#include "app/settings/ConsoleSettings.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QSettings>
#include <QComboBox>
#include <QLineEdit>
#include <QSplitter>
#include <QEvent>
#include <QScreen>
#include <QGuiApplication>

#include <algorithm>

#include "app/form/GridMemory.h"
#include "app/form/TestQORForm.h"

namespace console {

namespace {

// Falls back when the key is missing, is no number, is negative or exceeds 1e7 seconds; that bound
// also keeps the product well inside 64 bits. Writing the test as !(seconds >= 0) turns away NaN
// too, which seconds < 0 would let through. The half added rounds to the nearest millisecond:
// 0.0015 s becomes 2 ms.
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

HistorySettings LoadHistorySettings() {
  const QSettings settings;
  HistorySettings h;
  h.enabled = settings.value("history/enabled", true).toBool();
  // The unit applies to a stored value only, as the fallback is already in bytes: a stored 64 with
  // the unit 1000 * 1000 gives 64000000. Zero counts as not set.
  const auto number = [&](const char* key, std::uint64_t fallback, std::uint64_t unit) {
    bool ok = false;
    const qulonglong value = settings.value(key).toULongLong(&ok);
    return ok && value > 0 ? static_cast<std::uint64_t>(value) * unit : fallback;
  };
  h.options.maxEntries = static_cast<std::size_t>(number("history/maxEntries", h.options.maxEntries, 1));
  h.options.maxBodyBytes = number("history/maxBodyMegabytes", h.options.maxBodyBytes, 1000 * 1000);
  h.options.cutReplyAbove = number("history/cutReplyAboveMegabytes", h.options.cutReplyAbove, 1000 * 1000);
  return h;
}

void SaveHistorySettings(const HistorySettings& h) {
  QSettings settings;
  settings.setValue("history/enabled", h.enabled);
  settings.setValue("history/maxEntries", static_cast<qulonglong>(h.options.maxEntries));
  // Stored in whole megabytes of 1000 * 1000 bytes, the unit LoadHistorySettings multiplies by;
  // the remainder is dropped, so 1500000 bytes are stored as 1.
  settings.setValue("history/maxBodyMegabytes", static_cast<qulonglong>(h.options.maxBodyBytes / (1000 * 1000)));
  settings.setValue("history/cutReplyAboveMegabytes", static_cast<qulonglong>(h.options.cutReplyAbove / (1000 * 1000)));
  SecureSettings(settings);
}

// The sync comes first, so that the values are written out before the permissions of the file are
// set. The folder needs the execute bit as well, or its owner could not reach the file in it.
void SecureSettings(QSettings& settings) {
  settings.sync();
  const QString path = settings.fileName();
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const QString folder = QFileInfo(path).absolutePath();
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Shows the stored settings in a modal dialog and writes them back only on OK; on Cancel it
// returns false with nothing saved.
bool EditSettings(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName("SettingsDialog");
  dialog.setWindowTitle("Settings");
  auto* form = new QFormLayout(&dialog);
  form->addRow(new QLabel("Time-outs in seconds; 0 means no limit.", &dialog));
  const qor::ExchangeLimits limits = LoadLimits();
  // The box holds at most 86400 s, one day, and one decimal, so a larger stored time-out appears
  // as 86400 and is saved so on OK.
  const auto spin = [&](const char* name, std::chrono::milliseconds value) {
    auto* box = new QDoubleSpinBox(&dialog);
    box->setObjectName(name);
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

  const HistorySettings history = LoadHistorySettings();
  auto* keep = new QCheckBox("Keep a history of exchanges", &dialog);
  keep->setObjectName("historyEnabled");
  keep->setChecked(history.enabled);
  form->addRow(keep);
  // The range starts at 1 because LoadHistorySettings takes a stored 0 as not set and would bring
  // the default back.
  const auto count = [&](const char* name, std::uint64_t value, const char* suffix) {
    auto* box = new QSpinBox(&dialog);
    box->setObjectName(name);
    box->setRange(1, 1000000);
    box->setSuffix(suffix);
    box->setValue(static_cast<int>(value));
    return box;
  };
  QSpinBox* entries = count("historyEntries", history.options.maxEntries, "");
  QSpinBox* megabytes = count("historyMegabytes", history.options.maxBodyBytes / (1000 * 1000), " MB");
  QSpinBox* cut = count("historyCutAbove", history.options.cutReplyAbove / (1000 * 1000), " MB");
  form->addRow("Newest exchanges kept", entries);
  form->addRow("Bodies kept at most", megabytes);
  form->addRow("Keep only the first MB of replies over", cut);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);
  if (dialog.exec() != QDialog::Accepted) return false;
  // A decimal fraction may come out just under a whole number of milliseconds; the added half
  // keeps the cast from cutting it down by one.
  const auto ms = [](QDoubleSpinBox* box) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(box->value() * 1000.0 + 0.5));
  };
  // The limits go in by position: connect, idle, total.
  SaveLimits({ms(connect), ms(idle), ms(total)});
  HistorySettings saved = history;
  saved.enabled = keep->isChecked();
  saved.options.maxEntries = static_cast<std::size_t>(entries->value());
  saved.options.maxBodyBytes = static_cast<std::uint64_t>(megabytes->value()) * 1000 * 1000;
  saved.options.cutReplyAbove = static_cast<std::uint64_t>(cut->value()) * 1000 * 1000;
  SaveHistorySettings(saved);
  return true;
}

QString WithoutUserInfo(const QString& url) {
  // The authority runs from "://" to the first "/", "?" or "#"; its user
  // information ends at its last "@".
  const qsizetype scheme = url.indexOf("://");
  if (scheme < 0) return url;
  const qsizetype from = scheme + 3;
  qsizetype end = url.size();
  for (const QChar c : {QChar('/'), QChar('?'), QChar('#')}) {
    const qsizetype at = url.indexOf(c, from);
    if (at >= 0) end = std::min(end, at);
  }
  // The last "@" is taken because a password may hold one itself. A position before the authority,
  // or -1 for none, means there is nothing to remove.
  const qsizetype at = url.lastIndexOf('@', end - 1);
  if (at < from) return url;
  return url.left(from) + url.mid(at + 1);
}

// The list is cut on reading too, so a longer stored one never reaches the caller.
QStringList LoadRecentUrls() {
  QStringList urls = QSettings().value("form/recentUrls").toStringList();
  if (urls.size() > kRecentUrls) urls.resize(kRecentUrls);
  return urls;
}

// Moves the URL to the front without doubling it: A, B, C with B remembered becomes B, A, C. The
// user information is removed before comparing, so the same address with another user counts as
// the same entry. An empty URL, or one already in front, changes nothing and writes nothing.
QStringList RememberUrl(const QString& url) {
  QStringList urls = LoadRecentUrls();
  const QString kept = WithoutUserInfo(url);
  if (kept.isEmpty() || (!urls.isEmpty() && urls.constFirst() == kept)) return urls;
  urls.removeAll(kept);
  urls.prepend(kept);
  if (urls.size() > kRecentUrls) urls.resize(kRecentUrls);
  QSettings settings;
  settings.setValue("form/recentUrls", urls);
  SecureSettings(settings);
  return urls;
}

namespace {

// Puts its window in place at the first show and saves the geometry at each hide after that. Being
// a child of the window, it is deleted with it.
class WindowPlace final : public QObject {
 public:
  explicit WindowPlace(QWidget* window) : QObject(window), window_(window) {
    setObjectName("WindowPlace");
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Later shows leave the window where it is, since placed_ stays true.
    if (watched == window_ && event->type() == QEvent::Show && !placed_) {
      placed_ = true;
      Place();
    } else if (watched == window_ && event->type() == QEvent::Hide) {
      Save();
    }
    return QObject::eventFilter(watched, event);
  }

 public:
  // Also when the program ends with the window open.
  void Save() const {
    // A window never shown has no place worth saving; its geometry would overwrite the one kept
    // from before.
    if (!placed_) return;
    QSettings settings;
    settings.setValue(Key(), window_->saveGeometry());
    SecureSettings(settings);
  }

 private:
  // Windows of the same object name share one place. The name is read at each use, so it must be
  // set by the first show.
  QString Key() const { return "windows/" + window_->objectName() + "/geometry"; }

  void Place() {
    const QWidget* owner = window_->parentWidget() ? window_->parentWidget()->window() : nullptr;
    const QScreen* screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QByteArray kept = QSettings().value(Key()).toByteArray();
    // The kept size is already applied when the screen test fails, so the steps below start from
    // it and choose a new position.
    if (!kept.isEmpty() && window_->restoreGeometry(kept)) {
      // Kept on a screen still there, whole: there it goes.
      for (const QScreen* s : QGuiApplication::screens())
        if (s->availableGeometry().contains(window_->frameGeometry())) return;
    }
    // The frame's own margins count too, so that all of it is in sight.
    const QSize frame = window_->frameGeometry().size() - window_->geometry().size();
    const QSize room = area.size() - frame;
    // Shrinks to the room first, then grows to the minimum hint as far as the room allows. With a
    // room of 1000 x 700, a window of 1200 x 300 and a hint of 400 x 500, the result is 1000 x
    // 500.
    window_->resize(window_->size().boundedTo(room).expandedTo(window_->minimumSizeHint().boundedTo(room)));
    QRect placed(QPoint(), window_->size() + frame);
    placed.moveCenter(owner ? owner->frameGeometry().center() : area.center());
    // Inside the screen's free area, whatever the owner's place.
    placed.moveLeft(std::clamp(placed.left(), area.left(), std::max(area.left(), area.right() + 1 - placed.width())));
    // QRect's bottom is its last row, hence the + 1: an area from 0 to 1079 and a frame 600 high
    // give 480 as the lowest top. The inner max keeps the upper bound from falling below the lower
    // one, which std::clamp requires, when the frame is higher than the area.
    placed.moveTop(std::clamp(placed.top(), area.top(), std::max(area.top(), area.bottom() + 1 - placed.height())));
    // Moving a window positions its frame, which is why placed includes the margins.
    window_->move(placed.topLeft());
  }

  QWidget* window_;
  bool placed_ = false;
};

}  // namespace

// The window owns the new object through its parent link, so nothing is kept here.
void KeepWindowPlace(QWidget* window) { new WindowPlace(window); }

void SaveFormState(const TForm1& form) {
  RememberGridValues(*form.ParamValueList, form.GridFunction, form.SessionToken);
  // The places of windows still open (none of Qt's meta data: found by name).
  for (const QObject* child : form.findChildren<QObject*>("WindowPlace"))
    if (const auto* place = dynamic_cast<const WindowPlace*>(child)) place->Save();
  QSettings settings;
  // Never a password in the settings file.
  settings.setValue("form/url", WithoutUserInfo(form.URL->text()));
  // The user name as the URL is; the password never.
  settings.setValue("form/userName", form.UserName->text());
  settings.setValue("form/geometry", form.saveGeometry());
  settings.setValue("form/splitter", form.Splitter1->saveState());
  // The function is kept by its text, so it is found again even if its index in the list has
  // changed.
  settings.setValue("form/function", form.ComboBox1->currentText());
  SecureSettings(settings);
}

// Without withUrl the form's URL stays as it is. The result tells whether the geometry was
// restored, and is false when none has been saved yet.
bool RestoreFormState(TForm1& form, bool withUrl) {
  const QSettings settings;
  if (withUrl && settings.contains("form/url")) form.URL->setText(settings.value("form/url").toString());
  form.UserName->setText(settings.value("form/userName").toString());
  const int function = form.ComboBox1->findText(settings.value("form/function").toString());
  // A function no longer in the list gives -1 and leaves the selection alone; one already chosen
  // needs no handler call.
  if (function >= 0 && function != form.ComboBox1->currentIndex()) {
    form.ComboBox1->setCurrentIndex(function);
    // The handler shows the function's inputs; the status line keeps its
    // start-up captions ("Threads: " with no count) until the operator acts.
    const QString threads = form.ThreadLabel->text(), token = form.TokenCaption->text();
    form.ComboBox1Change();
    form.ThreadLabel->setText(threads);
    form.ThreadLabel->adjustSize();
    form.TokenCaption->setText(token);
  }
  // Bad or foreign bytes are refused by Qt and leave the defaults.
  form.Splitter1->restoreState(settings.value("form/splitter").toByteArray());
  return form.restoreGeometry(settings.value("form/geometry").toByteArray());
}


void ResetFormLayout(TForm1& form) {
  // The window leaves the maximized or full-screen state first, so that the size set next is that
  // of a normal window.
  if (form.isMaximized() || form.isFullScreen()) form.showNormal();
  form.resize(TForm1::kLayoutWidth, TForm1::kLayoutHeight);
  form.SetLayoutSplitter();
}

}  // namespace console
