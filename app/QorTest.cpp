#include <QApplication>
#include <QLineEdit>
#include <QScreen>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/BackgroundJobs.h"
#include "app/form/CommandLine.h"
#include "app/settings/ConsoleSettings.h"
#include "app/settings/Environments.h"
#include "app/widgets/LocalText.h"
#include "service/ImportedService.h"
#include "service/ServiceAccess.h"
#include "app/form/TestQORForm.h"
#include "service/qorThread.h"

int main(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const console::ConsoleCommandLine commandLine = console::ParseConsoleCommandLine(arguments);
  if (commandLine.exit) {
    std::fputs(commandLine.output.c_str(), commandLine.exitCode == 0 ? stdout : stderr);
    return commandLine.exitCode;
  }

  qor::InitServiceAccess();
  // Another service's templates: its description beside them, installed
  // before any worker; its endpoint the URL unless one is given.
  std::string endpoint;
  if (commandLine.templates) {
    std::string error;
    endpoint = qor::InstallImportedServiceBeside(*commandLine.templates, error);
    if (!error.empty()) {
      std::fprintf(stderr, "QorTest: %s\n", error.c_str());
      return 2;
    }
    console::UseTemplatesFile(*commandLine.templates);
  }
  QApplication app(argc, argv);
  // Where QSettings keeps the console's settings.
  QCoreApplication::setOrganizationName("QorTest");
  QCoreApplication::setApplicationName("QorTest");
  QCoreApplication::setApplicationVersion(QOR_VERSION);
  console::InstallQtWorkerHost();

  TForm1 form;
  const bool placed = console::RestoreFormState(form, !commandLine.url);
  // The environment chosen last is chosen again (a URL given here still wins).
  console::ChooseEnvironment(form, console::LoadChosenEnvironment());
  if (commandLine.url) form.URL->setText(console::FromLocal8(*commandLine.url));
  else if (!endpoint.empty()) form.URL->setText(console::FromLocal8(endpoint));
  if (const QScreen* screen = placed ? nullptr : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    QRect frame = form.frameGeometry();
    frame.moveCenter(area.center());
    form.move(frame.topLeft());
  }
  form.show();
  const int rc = app.exec();
  console::SaveFormState(form);
  // Closing the form cancelled what was in flight; give the workers a moment
  // to end. Their replies, and any still on its way to the screen, are kept
  // in the history without being shown.
  qor::WaitForWorkers(std::chrono::milliseconds(500));
  form.RecordRepliesAfterClose();
  // The history's rows still queued are written first: the exit below would
  // drop them (a large reply shown just before closing, say).
  constexpr auto kHistoryBound = std::chrono::seconds(20);
  if (const std::size_t left = form.FinishHistory(kHistoryBound))
    std::fprintf(stderr, "QorTest: %zu exchange%s not written to the history within %lld s; left out\n", left,
                 left == 1 ? " was" : "s were", static_cast<long long>(kHistoryBound.count()));
  // The background tasks still going (a pretty view being built, a history
  // query) are asked to stop and waited for, so the window and the
  // application go with nothing left running under them; one that will
  // not end leaves the process without them.
  return qor::EndJobs(rc, std::chrono::seconds(5), "QorTest");
}
