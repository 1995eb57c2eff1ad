#include <QApplication>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

#include "ServiceAccess.h"
#include "TestQORForm.h"

int main(int argc, char* argv[]) {
  InitServiceAccess();
  QApplication app(argc, argv);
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
  // Workers still in flight are abandoned: end without running static
  // destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(rc);
}
