#pragma once

#include <QStringList>

#include <optional>
#include <string>

namespace console {

// The console's command line: `QorTest [--url URL]`, `--help`, `--version`.
struct ConsoleCommandLine {
  std::optional<std::string> url;  // opens on this service URL instead of the default
  bool exit = false;               // print `output` and end with `exitCode`
  int exitCode = 0;
  std::string output;
};

// `arguments` as QCoreApplication::arguments() gives them, program first.
// Needs no application object, so --help and --version work without a display.
ConsoleCommandLine ParseConsoleCommandLine(const QStringList& arguments);

}  // namespace console
