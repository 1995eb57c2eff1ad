#include <QApplication>
#include <QScreen>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ServiceAccess.h"
#include "TestQORForm.h"
#include "qorThread.h"

int main(int argc, char* argv[]) {
  InitServiceAccess();
  QApplication app(argc, argv);
  // Where QSettings keeps the console's settings.
  QCoreApplication::setOrganizationName("QorTest");
  QCoreApplication::setApplicationName("QorTest");
  QCoreApplication::setApplicationVersion(QOR_VERSION);
  InstallQtWorkerHost();

  TForm1 form;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    QRect frame = form.frameGeometry();
    frame.moveCenter(area.center());
    form.move(frame.topLeft());
  }
  form.show();
  const int rc = app.exec();
  // Closing the form cancelled what was in flight; give the workers a moment
  // to end, then leave without running static destructors under the feet of
  // any that has not.
  qor::WaitForWorkers(std::chrono::milliseconds(500));
  std::fflush(nullptr);
  std::_Exit(rc);
}
