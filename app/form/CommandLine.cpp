#include "app/form/CommandLine.h"
#include "app/widgets/LocalText.h"

#include <QCommandLineParser>

namespace console {

ConsoleCommandLine ParseConsoleCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription("QorTest: test console for the QOR Store SOAP service.");
  const QCommandLineOption url("url", "Opens on the service at URL instead of the default one.", "URL");
  const QCommandLineOption templates("templates",
                                     "Uses the templates file FILE (another service's, as qor-import writes it, "
                                     "with its service.txt beside it) instead of the installed one.",
                                     "FILE");
  const QCommandLineOption help(QStringList{"h", "help"}, "Shows this help and ends.");
  const QCommandLineOption version(QStringList{"v", "version"}, "Shows the version and ends.");
  parser.addOptions({url, templates, help, version});

  // Without an application object the help would name no program.
  const auto helpText = [&] { return parser.helpText().replace("<executable_name>", "QorTest"); };
  ConsoleCommandLine result;
  if (!parser.parse(arguments)) {
    result.exit = true;
    result.exitCode = 2;
    result.output = ToLocal8(parser.errorText() + "\n\n" + helpText());
    return result;
  }
  if (!parser.positionalArguments().isEmpty()) {
    result.exit = true;
    result.exitCode = 2;
    result.output = ToLocal8("Unexpected argument '" + parser.positionalArguments().constFirst() + "'.\n\n" +
                             helpText());
    return result;
  }
  if (parser.isSet(help)) {
    result.exit = true;
    result.output = ToLocal8(helpText());
    return result;
  }
  if (parser.isSet(version)) {
    result.exit = true;
    result.output = "QorTest " QOR_VERSION "\n";
    return result;
  }
  if (parser.isSet(url)) result.url = ToLocal8(parser.value(url));
  if (parser.isSet(templates)) result.templates = ToLocal8(parser.value(templates));
  return result;
}

namespace {
std::string& TemplatesFile() {
  static std::string file;
  return file;
}
}  // namespace

void UseTemplatesFile(const std::string& path) { TemplatesFile() = path; }
const std::string& ChosenTemplatesFile() { return TemplatesFile(); }

}  // namespace console
