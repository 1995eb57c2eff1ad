#pragma once

// What the console's Qt test programs share: their start, a folder with a
// templates file for forms to be made in, and ways to reach what a user
// sees (the active window, a context menu's entries, the colours painted).
// Settings and history are in a temporary folder already (PrivateHome).

#include <QAction>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <string>

#include "tests/support/TestServer.h"

class QWidget;
class TForm1;

namespace consoletest {

// Login, Logout, FindPatient and InterfaceStatus.
extern const char* const kTemplates;

// The program's own name for its settings, loopback past any proxy, the
// service layer and the console's worker host. Call from initTestCase.
void StartConsoleTests(const char* application);

bool WriteFile(const QString& path, const QByteArray& bytes);

// A temporary folder holding kTemplates as the templates file.
class AppFolder final {
 public:
  AppFolder();
  bool Valid() const { return valid_; }
  // With a trailing slash, as a form takes it.
  std::string Path() const { return dir_.path().toStdString() + "/"; }
  QString FilePath(const QString& name) const { return dir_.filePath(name); }

 private:
  QTemporaryDir dir_;
  bool valid_ = false;
};

// The fixture of a test class whose tests each make a form of their own: a
// templates folder for the forms, the program's start, and no grid values
// kept from one test to the next. Its slots run as the test class's own.
class FormFixture : public QObject {
  Q_OBJECT

 public:
  explicit FormFixture(const char* application) : application_(application) {}

 protected:
  std::string AppDir() const { return app_.Path(); }

 private slots:
  void initTestCase();
  void init();

 private:
  AppFolder app_;
  const char* application_;
};

// A reply frame of request 000001.
std::string ReplyFrame(const std::string& function, const std::string& data);
// The service's answer to `operation` carrying `document`, status 200.
qortest::Response SoapAnswer(const std::string& operation, const std::string& document);

// Executes on `form` and waits for the reply and its history row.
void Execute(TForm1& form);
// Picks `function` in the form's list.
void Pick(TForm1& form, const char* function);
// Types `value` into the grid row of `key`.
void Set(TForm1& form, const std::string& key, const QString& value);

// Shows `form` as the active window with the function at `position` picked.
bool ShowActive(TForm1& form, int position);

// Opens the context menu of `owner` (its viewport for a scroll area), finds
// the entry named `text`, triggers it while the menu is open if asked, and
// gives it back after closing the menu (entries the menu made itself are
// gone by then: only compare those with null).
QAction* MenuEntry(QWidget* owner, const QString& text, bool trigger = false);

// Whether some pixel is close to `colour` (text edges are blended).
bool HasColour(const QImage& image, const QColor& colour);

}  // namespace consoletest
