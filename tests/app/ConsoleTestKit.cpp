/*
 * Prepares the process for console tests and then drives a real form as a user would.
 * StartConsoleTests comes first, since it names the settings and sets up the service and workers.
 * A typical call is then Pick, which fills the grid, Set, which writes into it, and Execute, which
 * sends and waits. The remaining helpers open windows and menus and examine painted images.
 */
#include "tests/app/ConsoleTestKit.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFile>
#include <QMenu>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <cstdlib>

#include "history/HistoryWriter.h"
#include "service/ServiceAccess.h"
#include "tests/support/SoapText.h"
#include "tests/support/TestHost.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"
#include "service/WorkerHost.h"
#include "common/qorCommon.h"

namespace consoletest {

const char* const kTemplates =
    "Login=<login><username><#username></username><password><#password></password></login>\r\n"
    "Logout=<logout><token><#token.value></token></logout>\r\n"
    "FindPatient=<findpatient><token><#token.value></token><surname><#surname></surname>"
    "<forename><#forename></forename></findpatient>\r\n"
    "InterfaceStatus=<interfacestatus/>\r\n";

void StartConsoleTests(const char* application) {
  QCoreApplication::setOrganizationName("QorTestTests");
  QCoreApplication::setApplicationName(application);
  qortest::BypassProxyForLoopback();
  qor::InitServiceAccess();
  console::InstallQtWorkerHost();
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  // A short write counts as a failure too.
  return file.write(bytes) == bytes.size();
}

AppFolder::AppFolder() { valid_ = dir_.isValid() && WriteFile(dir_.filePath("xml.blank.schema.txt"), kTemplates); }

void FormFixture::initTestCase() {
  QVERIFY(app_.Valid());
  StartConsoleTests(application_);
}

// Runs before each test and each data row.
void FormFixture::init() { QSettings().remove("grid"); }

std::string ReplyFrame(const std::string& function, const std::string& data) {
  return qor::BuildReplyFrame("000001", function, data);
}

qortest::Response SoapAnswer(const std::string& operation, const std::string& document) {
  return {200, {}, qortest::SoapAnswer(operation, document)};
}

void Execute(TForm1& form) {
  form.Button1Click();
  // On a time-out this returns from Execute only, without the flush; the failure is recorded but
  // the calling test goes on.
  QTRY_COMPARE_WITH_TIMEOUT(form.ActiveThreads, 0, 20000);
  if (form.HistoryOut) form.HistoryOut->Flush();
}

void Pick(TForm1& form, const char* function) {
  form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(function));
  form.ComboBox1Change();
}

void Set(TForm1& form, const std::string& key, const QString& value) {
  console::TValueListEditor* grid = form.ParamValueList;
  // Row 0 is the header here, while item() counts data rows from 0, hence r - 1. An unknown key
  // changes nothing.
  for (int r = 1; r < grid->RowCount(); ++r)
    if (grid->Key(r) == key) grid->item(r - 1, 1)->setText(value);
}

bool ShowActive(TForm1& form, int position) {
  form.show();
  form.activateWindow();
  if (!QTest::qWaitForWindowActive(&form)) return false;
  form.ComboBox1->setCurrentIndex(position);
  form.ComboBox1Change();
  return true;
}

QAction* MenuEntry(QWidget* owner, const QString& text, bool trigger) {
  QAction* found = nullptr;
  // Queued before the event is sent, because an open menu can run its own event loop and hold up
  // sendEvent until it closes. The timer fires inside that loop.
  QTimer::singleShot(0, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      for (QAction* action : menu->actions())
        if (action->text() == text) found = action;
      if (found && trigger) found->trigger();
      menu->close();
    }
  });
  auto* area = qobject_cast<QAbstractScrollArea*>(owner);
  QWidget* target = area ? area->viewport() : owner;
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), target->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(target, &event);
  return found;
}

bool HasColour(const QImage& image, const QColor& colour) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Sums the differences of the three channels: 10 + 10 + 10 = 30 matches, 20 + 20 + 0 = 40
      // does not.
      if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) + std::abs(c.blue() - colour.blue()) < 40)
        return true;
    }
  return false;
}

}  // namespace consoletest
