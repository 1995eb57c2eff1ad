/*
 * Asks for a WSDL source and a folder, imports on a background job and reports in a window that
 * opens at once. The job touches no widget: it posts its summary to the user-interface thread,
 * where Show fills the window in. Closing the window early drops the report but does not stop the
 * import.
 */
#include "app/form/ImportWsdl.h"
#include "app/widgets/FileDialogs.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <memory>
#include <system_error>

#include "app/form/TestQORForm.h"
#include "app/widgets/LocalText.h"
#include "common/BackgroundJobs.h"
#include "core/SchemaValidator.h"
#include "wsdl/Import.h"

namespace console {

namespace {

wsdl::ImportSummary RunImport(const std::string& source, const std::string& folder) {
  // The callback supplies the shipped schema for an operation, and runs on whichever thread does
  // the import.
  return wsdl::ImportTo(source, folder, [](const std::string& operation) {
    return core::ShippedSchema(core::DefaultSchemasFolder(), operation, true);
  });
}

void Show(QWidget* window, const wsdl::ImportSummary& summary, const QString& folder) {
  // Found by object name, so these names must match the ones ImportWsdlInto sets.
  auto* status = window->findChild<QLabel*>("ImportStatus");
  auto* details = window->findChild<QPlainTextEdit*>("ImportDetails");
  if (!summary.ok) {
    status->setText("Not imported: " + FromLocal8(summary.error));
    return;
  }
  status->setText(FromLocal8(summary.Text()) + "\nWritten to " + folder +
                  " (give its xml.blank.schema.txt to qor-call or qor-run with --templates).");
  QString text;
  for (const std::string& line : summary.notImported) text += FromLocal8(line) + "\n";
  details->setPlainText(text);
}

}  // namespace

QWidget* ImportWsdlInto(TForm1& form, const QString& source, const QString& folder) {
  // Qt::Window makes it a window of its own although the form is its parent and deletes it if it
  // is still open.
  auto* window = new QWidget(&form, Qt::Window);
  window->setObjectName("ImportWsdlResult");
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle("Import WSDL");
  auto* layout = new QVBoxLayout(window);
  auto* status = new QLabel("Importing " + source + "…", window);
  status->setObjectName("ImportStatus");
  status->setWordWrap(true);
  status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(status);
  auto* details = new QPlainTextEdit(window);
  details->setObjectName("ImportDetails");
  details->setReadOnly(true);
  layout->addWidget(details, 1);
  window->resize(560, 260);
  window->show();
  const std::string s = ToLocal8(source), f = ToLocal8(folder);
  try {
    // The wait for a URL is bounded by the reader's own limits.
    qor::Jobs().Start([s, f, folder, target = QPointer<QWidget>(window)] {
      // Shared, so that the posted call can carry the summary without copying it.
      auto summary = std::make_shared<wsdl::ImportSummary>(RunImport(s, f));
      QMetaObject::invokeMethod(
          qApp, [target, summary, folder] { if (target) Show(target, *summary, folder); }, Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    // No thread could be started: the import runs here instead, and the interface stands still
    // until it ends.
    Show(window, RunImport(s, f), folder);
  }
  return window;
}

void AddImportWsdl(TForm1& form) {
  auto* action = new QAction("Import WSDL...", &form);
  action->setObjectName("ImportWsdlAction");
  QObject::connect(action, &QAction::triggered, &form, [&form] {
    bool ok = false;
    const QString source = QInputDialog::getText(&form, "Import WSDL", "WSDL file or URL:", QLineEdit::Normal, {}, &ok)
                               .trimmed();
    if (!ok || source.isEmpty()) return;
    const QString folder = console::AskExistingDirectory(&form, "Folder for the templates and schemas");
    if (folder.isEmpty()) return;
    ImportWsdlInto(form, source, folder);
  });
  // Being among the form's actions is what brings it into the menu, where the word "import" places
  // it under File.
  form.addAction(action);
}

}  // namespace console
