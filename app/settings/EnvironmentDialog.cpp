/*
 * Edits a working copy of the saved environments: it is loaded when the dialog is made, changed in
 * memory, and written back by Save on OK, so Cancel leaves the settings as they were. The two
 * pages show one environment at a time, the one at index shown_. Commit carries the fields into
 * the copy and ShowEnvironment carries the copy into the fields. Choosing another row, adding,
 * exporting and saving go through Commit first; when it refuses, the same environment stays on
 * show and Status gives the reason. EditEnvironments runs the dialog and afterwards brings the
 * form's environment box into line.
 */
#include "app/settings/EnvironmentDialog.h"
#include "app/widgets/FileDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <set>

#include "core/ConsoleLogic.h"
#include "app/settings/Environments.h"
#include "app/widgets/LocalText.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"

namespace console {

// The order matters: Pages must exist before its pages are made, and both pages and Status before
// a row is chosen, because choosing one runs ShowEnvironment, which fills widgets on both pages.
EnvironmentDialog::EnvironmentDialog(TForm1& form, QWidget* parent) : QDialog(parent), form_(form), all_(LoadEnvironments()) {
  setObjectName("EnvironmentDialog");
  setWindowTitle("Environments");
  resize(620, 380);
  auto* layout = new QVBoxLayout(this);
  auto* columns = new QHBoxLayout;
  columns->addLayout(MakeListColumn(), 1);
  // The values on one page, TLS on another.
  Pages = new QTabWidget(this);
  Pages->setObjectName("EnvironmentPages");
  Pages->addTab(MakeValuesPage(), "Values");
  Pages->addTab(MakeTlsPage(), "TLS");
  columns->addWidget(Pages, 2);
  layout->addLayout(columns, 1);

  Status = new QLabel("Passwords are never kept: a run asks for them, or takes $env{QOR_PASSWORD}.", this);
  Status->setObjectName("EnvironmentStatus");
  Status->setTextFormat(Qt::PlainText);
  Status->setWordWrap(true);
  layout->addWidget(Status);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(box);
  // A refused Save leaves the dialog open with the edits still in the fields, so the operator can
  // correct them.
  connect(box, &QDialogButtonBox::accepted, this, [this] {
    if (Save()) accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // The environment in use is the one on show.
  int active = 0;
  // Matched by name; when the form uses no environment, or one that is no longer in the list, row
  // 0 is shown.
  for (std::size_t i = 0; i < all_.size(); ++i)
    if (!form_.CurrentEnvironment.name.empty() && all_[i].name == form_.CurrentEnvironment.name) active = static_cast<int>(i);
  // Choosing the row fires currentRowChanged, which fills the fields. With an empty list the row
  // stays at -1 and no signal comes, so ShowEnvironment(-1) is called directly to disable them.
  List->setCurrentRow(all_.empty() ? -1 : active);
  if (all_.empty()) ShowEnvironment(-1);
}

// The environments' list with Add and Delete; choosing one keeps the one on
// show first (or stays when it cannot be kept).
QLayout* EnvironmentDialog::MakeListColumn() {
  auto* left = new QVBoxLayout;
  List = new QListWidget(this);
  List->setObjectName("EnvironmentList");
  left->addWidget(List, 1);
  auto* listButtons = new QHBoxLayout;
  auto* add = new QPushButton("Add", this);
  auto* remove = new QPushButton("Delete", this);
  listButtons->addWidget(add);
  listButtons->addWidget(remove);
  left->addLayout(listButtons);
  // A list row and an index into all_ are the same number throughout; adding and deleting must
  // change both together.
  for (const runner::Environment& e : all_) List->addItem(FromLocal8(e.name));
  connect(List, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row == shown_) return;
    if (!Commit()) {
      // The list has already moved when this signal comes, so a refusal has to put it back on the
      // row the fields belong to. The blocker keeps that step from being handled as another
      // choice.
      const QSignalBlocker quiet(List);
      List->setCurrentRow(shown_);
      return;
    }
    ShowEnvironment(row);
  });
  connect(add, &QPushButton::clicked, this, &EnvironmentDialog::AddEnvironment);
  connect(remove, &QPushButton::clicked, this, &EnvironmentDialog::DeleteEnvironment);
  return left;
}

// Name, URL, user name and the parameter values, with their buttons and Export.
QWidget* EnvironmentDialog::MakeValuesPage() {
  auto* valuesPage = new QWidget(Pages);
  auto* right = new QVBoxLayout(valuesPage);
  right->setContentsMargins(4, 4, 4, 4);
  auto* fields = new QFormLayout;
  Name = new QLineEdit(this);
  Name->setObjectName("EnvironmentName");
  Url = new QLineEdit(this);
  Url->setObjectName("EnvironmentUrl");
  UserName = new QLineEdit(this);
  UserName->setObjectName("EnvironmentUserName");
  fields->addRow("Name", Name);
  fields->addRow("URL", Url);
  fields->addRow("User name", UserName);
  right->addLayout(fields);
  Values = new QTableWidget(0, 2, this);
  Values->setObjectName("EnvironmentValues");
  Values->setHorizontalHeaderLabels({"Parameter", "Value"});
  Values->horizontalHeader()->setStretchLastSection(true);
  Values->verticalHeader()->setVisible(false);
  right->addWidget(Values, 1);
  auto* valueButtons = new QHBoxLayout;
  auto* addValue = new QPushButton("Add value", this);
  auto* removeValue = new QPushButton("Remove value", this);
  auto* fromForm = new QPushButton("From the form", this);
  fromForm->setToolTip("The form's URL, user name and parameter values (never its password)");
  ExportButton = new QPushButton("Export…", this);
  ExportButton->setToolTip("A file that qor-run --env reads");
  for (QPushButton* b : {addValue, removeValue, fromForm, ExportButton}) valueButtons->addWidget(b);
  right->addLayout(valueButtons);
  // textEdited comes from typing and not from setText, so filling the field in ShowEnvironment
  // does not touch the list. all_ gets the new name later, in Commit; with nothing on show,
  // item(-1) is null.
  connect(Name, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (QListWidgetItem* item = List->item(shown_)) item->setText(text);
  });
  connect(addValue, &QPushButton::clicked, this, [this] { AddValue(); });
  connect(removeValue, &QPushButton::clicked, this, &EnvironmentDialog::RemoveValue);
  connect(fromForm, &QPushButton::clicked, this, &EnvironmentDialog::TakeFromForm);
  connect(ExportButton, &QPushButton::clicked, this, [this] {
    // Committing before the file dialog opens makes the suggested file name follow a name that was
    // just edited.
    if (!Commit() || shown_ < 0) return;
    const QString path = console::AskSaveFileName(this, "Export environment", FromLocal8(all_[shown_].name) + ".env",
                                                      "Environments (*.env);;All files (*)");
    if (path.isEmpty()) return;
    const QString error = ExportTo(path);
    Status->setText(error.isEmpty() ? "Written: " + path : error);
  });
  return valuesPage;
}

// Each row is put together by two local helpers: one makes the edit field, the other sets it
// beside a browse button. Pin and ciphers are no paths, so they use the first helper alone.
QWidget* EnvironmentDialog::MakeTlsPage() {
  auto* page = new QWidget(this);
  page->setObjectName("EnvironmentTls");
  auto* form = new QFormLayout(page);
  // The member pointer is taken by reference, so one call both creates the field and sets the
  // member that ShowEnvironment and Commit read.
  const auto line = [&](QLineEdit*& edit, const char* name, const QString& tip) {
    edit = new QLineEdit(page);
    edit->setObjectName(name);
    edit->setToolTip(tip);
    edit->setClearButtonEnabled(true);
    return edit;
  };
  // A path with a button that picks it.
  const auto withBrowse = [&](QLineEdit* edit, bool folder, const QString& title) {
    auto* row = new QHBoxLayout;
    row->addWidget(edit, 1);
    auto* browse = new QPushButton("…", page);
    browse->setToolTip(title);
    browse->setFixedWidth(28);
    // The captures are copies because the click comes long after this function has returned. An
    // empty path leaves the field as it was.
    connect(browse, &QPushButton::clicked, this, [this, edit, folder, title] {
      const QString path = folder ? console::AskExistingDirectory(this, title, edit->text())
                                  : console::AskOpenFileName(this, title, edit->text());
      if (!path.isEmpty()) edit->setText(path);
    });
    row->addWidget(browse);
    return row;
  };
  form->addRow("CA file", withBrowse(line(TlsCaFile, "TlsCaFile", "The service's CA certificates (PEM), trusted besides the "
                                                                 "system's: your organisation's CA"),
                                     false, "CA file"));
  form->addRow("CA folder", withBrowse(line(TlsCaPath, "TlsCaPath", "A folder of CA certificates (OpenSSL's hashed names)"),
                                       true, "CA folder"));
  TlsNoSystemCa = new QCheckBox("Trust only these, not the system's CAs", page);
  TlsNoSystemCa->setObjectName("TlsNoSystemCa");
  form->addRow(QString(), TlsNoSystemCa);
  form->addRow("Client certificate",
               withBrowse(line(TlsCert, "TlsCert", "PEM (its key in it or below), PKCS#12 (.p12, .pfx) with its key, or a "
                                                   "smart card's pkcs11:token=NAME;object=LABEL"),
                          false, "Client certificate"));
  form->addRow("Key", withBrowse(line(TlsKey, "TlsKey", "The client certificate's key (PEM) when not in its file"), false,
                                 "Key"));
  form->addRow("Pin", line(TlsPin, "TlsPin", "sha256//BASE64 of the server's public key (';' for several)"));
  TlsMin = new QComboBox(page);
  TlsMin->setObjectName("TlsMin");
  // Entry 0 stands for no minimum and is stored as an empty string; the other texts are stored
  // just as they read here, so rewording one changes what is saved.
  TlsMin->addItems({"Any", "1.2", "1.3"});
  form->addRow("Lowest TLS version", TlsMin);
  form->addRow("Ciphers", line(TlsCiphers, "TlsCiphers", "OpenSSL cipher names, ':'-separated (TLS 1.3: TLS_...)"));
  auto* note = new QLabel("A passphrase or PIN is asked for when a call needs it, and kept only until the console "
                          "closes; it is never saved.",
                          page);
  note->setWordWrap(true);
  form->addRow(note);
  return page;
}

// Takes over the index without keeping the fields first, so the caller must have committed or
// discarded them. An index outside all_, such as -1, leaves the fields empty and disabled.
void EnvironmentDialog::ShowEnvironment(int index) {
  shown_ = index;
  const bool any = index >= 0 && index < static_cast<int>(all_.size());
  // Widget 1 is the TLS page, by the order of the addTab calls; disabling the page disables all
  // the fields on it.
  for (QWidget* w : std::initializer_list<QWidget*>{Name, Url, UserName, Values, ExportButton, Pages->widget(1)})
    w->setEnabled(any);
  // Everything is emptied before filling, so rows and TLS entries of the environment shown before
  // cannot linger and be committed into this one.
  Values->setRowCount(0);
  Name->clear();
  Url->clear();
  UserName->clear();
  for (QLineEdit* edit : {TlsCaFile, TlsCaPath, TlsCert, TlsKey, TlsPin, TlsCiphers}) edit->clear();
  TlsNoSystemCa->setChecked(false);
  TlsMin->setCurrentIndex(0);
  if (!any) return;
  const runner::Environment& e = all_[static_cast<std::size_t>(index)];
  Name->setText(FromLocal8(e.name));
  Url->setText(FromLocal8(e.url));
  TlsCaFile->setText(FromLocal8(e.tls.caFile));
  TlsCaPath->setText(FromLocal8(e.tls.caPath));
  TlsNoSystemCa->setChecked(e.tls.noSystemCa);
  TlsCert->setText(FromLocal8(e.tls.certFile));
  TlsKey->setText(FromLocal8(e.tls.keyFile));
  TlsPin->setText(FromLocal8(e.tls.pin));
  // findText gives -1 for an empty or unlisted version, and max turns that into 0, "Any".
  TlsMin->setCurrentIndex(std::max(0, TlsMin->findText(FromLocal8(e.tls.minVersion))));
  TlsCiphers->setText(FromLocal8(e.tls.ciphers));
  for (const auto& [name, value] : e.values) {
    // The user name is stored as an ordinary value called username but has its own field. Commit
    // writes it back from there and refuses a table row of that name, so it occurs once.
    if (name == "username") UserName->setText(FromLocal8(value));
    else AddValue(FromLocal8(name), FromLocal8(value));
  }
}

// Builds a fresh environment from the fields and puts it into all_ after the last check, so a
// refusal leaves the stored one unchanged. A setting without a field here falls back to its
// default. Empty and duplicate names pass, since Save checks those across the list. With nothing
// on show there is nothing to keep, and the answer is true.
bool EnvironmentDialog::Commit() {
  if (shown_ < 0 || shown_ >= static_cast<int>(all_.size())) return true;
  runner::Environment e;
  e.name = ToLocal8(Name->text().trimmed());
  e.url = ToLocal8(Url->text().trimmed());
  if (!UserName->text().isEmpty()) e.values.emplace_back("username", ToLocal8(UserName->text()));
  for (int r = 0; r < Values->rowCount(); ++r) {
    const QString name = Values->item(r, 0) ? Values->item(r, 0)->text().trimmed() : QString();
    const QString value = Values->item(r, 1) ? Values->item(r, 1)->text() : QString();
    // A row left wholly blank, as Add value creates it, is dropped without complaint.
    if (name.isEmpty() && value.isEmpty()) continue;
    if (runner::LooksLikePassword(ToLocal8(name))) {
      Status->setText("\"" + name + "\" reads like a password: an environment never keeps one.");
      Values->setCurrentCell(r, 0);
      return false;
    }
    // These three names are reserved: a row called username, for one, would stand beside the entry
    // made from the User name field.
    if (!runner::IsValueName(ToLocal8(name)) || name == "url" || name == "environment" || name == "username") {
      Status->setText("\"" + name + "\" cannot name a value (letters, digits, _ . - ; not url, environment or username).");
      Values->setCurrentCell(r, 0);
      return false;
    }
    // WithoutPasswords drops such a value silently when saving, so it is refused here, where the
    // operator can still see why.
    if (value.contains('\n') || value.contains('\r')) {
      Status->setText("The value of \"" + name + "\" holds a line end.");
      return false;
    }
    e.values.emplace_back(ToLocal8(name), ToLocal8(value));
  }
  e.tls.caFile = ToLocal8(TlsCaFile->text().trimmed());
  e.tls.caPath = ToLocal8(TlsCaPath->text().trimmed());
  e.tls.noSystemCa = TlsNoSystemCa->isChecked();
  e.tls.certFile = ToLocal8(TlsCert->text().trimmed());
  e.tls.keyFile = ToLocal8(TlsKey->text().trimmed());
  e.tls.pin = ToLocal8(TlsPin->text().trimmed());
  e.tls.minVersion = TlsMin->currentIndex() > 0 ? ToLocal8(TlsMin->currentText()) : std::string();
  e.tls.ciphers = ToLocal8(TlsCiphers->text().trimmed());
  // What can be told without a passphrase is told here: a bad pin, version or cipher list.
  {
    // The pin and cipher list are checked in an object of their own; with no certificate or key
    // file in it, the check has no need of a passphrase.
    qor::TlsSettings names;
    names.pin = e.tls.pin;
    names.ciphers = e.tls.ciphers;
    if (const auto why = qor::CheckTlsSettings(names)) {
      Status->setText(QString::fromStdString(*why));
      Pages->setCurrentIndex(1);
      return false;
    }
  }
  all_[static_cast<std::size_t>(shown_)] = std::move(e);
  return true;
}

// Nothing is written until the whole list has passed. Names must be unique because the chosen
// environment is remembered and found again by name alone; the comparison is exact, so "Test" and
// "test" count as two.
bool EnvironmentDialog::Save() {
  if (!Commit()) return false;
  std::set<std::string> names;
  for (const runner::Environment& e : all_) {
    if (e.name.empty()) {
      Status->setText("Every environment needs a name.");
      return false;
    }
    if (!names.insert(e.name).second) {
      Status->setText("Two environments are named \"" + FromLocal8(e.name) + "\".");
      return false;
    }
  }
  SaveEnvironments(all_);
  return true;
}

// Commits first, so the file holds what the fields show, even if it has not been saved to the
// settings. When Commit refuses, its message in Status becomes the error text.
QString EnvironmentDialog::ExportTo(const QString& path) {
  if (!Commit()) return Status->text();
  if (shown_ < 0) return "No environment to export.";
  const std::string text = runner::EnvironmentText(all_[static_cast<std::size_t>(shown_)]);
  QFile out(path);
  // An existing file is replaced. The bytes go out unconverted, and a write that takes fewer than
  // all of them counts as an error.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
    return path + " cannot be written: " + out.errorString();
  return {};
}

void EnvironmentDialog::AddEnvironment() {
  if (!Commit()) return;
  QString name;
  // Counting starts one past the present number: with two environments "Environment 3" is tried
  // first, then 4 and so on while the name is taken. The list's labels are compared, as they
  // follow a name while it is typed.
  for (int n = static_cast<int>(all_.size()) + 1;; ++n) {
    name = QString("Environment %1").arg(n);
    if (List->findItems(name, Qt::MatchExactly).isEmpty()) break;
  }
  runner::Environment e;
  e.name = ToLocal8(name);
  e.url = ToLocal8(form_.URL->text().trimmed());
  all_.push_back(std::move(e));
  List->addItem(name);
  // The entry must be in all_ before its row is chosen, since the choice makes ShowEnvironment
  // look it up there.
  List->setCurrentRow(List->count() - 1);
}

void EnvironmentDialog::DeleteEnvironment() {
  const int row = shown_;
  if (row < 0) return;
  all_.erase(all_.begin() + row);
  shown_ = -1;  // nothing to keep of it
  // Taking the current item moves the list to another row; with its signals blocked, the fields
  // are filled once, by the call at the end.
  const QSignalBlocker quiet(List);
  // takeItem hands the item over to the caller, who has to delete it.
  delete List->takeItem(row);
  // The following environment moves up into the gap, or the last one is taken. Deleting row 2 of
  // three gives min(2, 1) = 1; deleting the only one gives min(0, -1) = -1, which empties the
  // fields.
  const int next = std::min(row, List->count() - 1);
  List->setCurrentRow(next);
  ShowEnvironment(next);
}

// Both cells get an item even when empty, because TakeFromForm writes to the value cell without
// testing it for null. The table owns the items.
void EnvironmentDialog::AddValue(const QString& name, const QString& value) {
  const int row = Values->rowCount();
  Values->insertRow(row);
  Values->setItem(row, 0, new QTableWidgetItem(name));
  Values->setItem(row, 1, new QTableWidgetItem(value));
}

void EnvironmentDialog::RemoveValue() {
  if (Values->currentRow() >= 0) Values->removeRow(Values->currentRow());
}

// Changes the fields, not all_, so the result can still be edited and is checked by the next
// Commit. With nothing on show, a new environment is made to receive it.
void EnvironmentDialog::TakeFromForm() {
  if (shown_ < 0) AddEnvironment();
  Url->setText(form_.URL->text().trimmed());
  UserName->setText(form_.UserName->text());
  const TValueListEditor* grid = form_.ParamValueList;
  for (int r = 1; r < grid->RowCount(); ++r) {
    // A grid row without a value is passed over, so it cannot blank a value the environment
    // already holds.
    const std::string key = grid->Key(r), value = grid->Value(r);
    // The session token is the run's own (in any case of its row's name, and
    // in whatever row it stands), and a password is never kept.
    if (core::IsTokenRow(key) || value.empty() || runner::LooksLikePassword(key) ||
        (form_.SessionToken != core::kTokenNotSet && value == form_.SessionToken))
      continue;
    bool replaced = false;
    // A name already in the table gets the form's value in place instead of a second row; table
    // rows the form does not have stay.
    for (int v = 0; v < Values->rowCount(); ++v)
      if (Values->item(v, 0) && Values->item(v, 0)->text() == FromLocal8(key)) {
        Values->item(v, 1)->setText(FromLocal8(value));
        replaced = true;
      }
    if (!replaced) AddValue(FromLocal8(key), FromLocal8(value));
  }
}

// The environment is looked up again by its old name, so one that was renamed counts as gone and
// none is chosen. After Cancel the box is still refreshed, which also takes it off its "Edit
// environments…" entry if that was picked.
bool EditEnvironments(TForm1& form) {
  EnvironmentDialog dialog(form, &form);
  const bool saved = dialog.exec() == QDialog::Accepted;
  // The chosen one may have been changed (its values put in place again) or
  // deleted (none then).
  if (saved) ChooseEnvironment(form, FromLocal8(form.CurrentEnvironment.name));
  else RefreshEnvironmentBox(form, FromLocal8(form.CurrentEnvironment.name));
  return saved;
}

}  // namespace console
