#pragma once

#include <QStringList>

#include <optional>
#include <string>

namespace console {

// The console's command line: `QorTest [--url URL] [--templates FILE]`,
// `--help`, `--version`.
struct ConsoleCommandLine {
  std::optional<std::string> url;  // opens on this service URL instead of the default
  // The templates file instead of the installed one: another service's, as
  // qor-import wrote it (its service.txt beside it), whose operations the
  // function list then shows.
  std::optional<std::string> templates;
  bool exit = false;               // print `output` and end with `exitCode`
  int exitCode = 0;
  std::string output;
};

// `arguments` as QCoreApplication::arguments() gives them, program first.
// Needs no application object, so --help and --version work without a display.
ConsoleCommandLine ParseConsoleCommandLine(const QStringList& arguments);

}  // namespace console

namespace console {
// The templates file the command line chose for this run of the console
// (empty: the installed one); set once before the form is made.
void UseTemplatesFile(const std::string& path);
const std::string& ChosenTemplatesFile();
}  // namespace console
