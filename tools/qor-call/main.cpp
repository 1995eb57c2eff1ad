// qor-call: sends one request through the console's path (request frame, a
// TQORThread, the reply frame handed back to this thread) and prints the reply.
//
//   qor-call [OPTIONS] FUNCTION [NAME=VALUE ...]
//
// Without --xml the function's template is filled as a freshly started console
// fills it; NAME=VALUE supplies what the operator would type.
// Exit status: 0 a reply that is not a worker error; 1 a worker error reply
// (error document or "not recognised" text); 2 usage error; 130 cancelled by
// SIGINT or SIGTERM (the cancelled reply is printed).

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <clocale>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/ConsoleLogic.h"
#include "core/ExchangeLog.h"
#include "service/ExchangeRecord.h"
#include "history/HistoryStore.h"
#include "history/HistoryWriter.h"
#include "core/PrivacyMask.h"
#include "core/SchemaValidator.h"
#include "common/BackgroundJobs.h"
#include "common/SignalWatch.h"
#include "common/ReplyQueue.h"
#include "service/ImportedService.h"
#include "service/ServiceAccess.h"
#include "common/StringManip.h"
#include "core/XmlOutline.h"
#include "common/qorCommon.h"
#include "service/WorkerHost.h"
#include "service/TlsSettings.h"
#include "service/qorThread.h"

namespace {

constexpr const char* kUsage =
    "usage: qor-call [--url URL] [--templates FILE] [--xml TEXT] [--outline] [--trace] [--history] [--fail]\n"
    "                [--validate [FILE.xsd]]\n"
    "                [--privacy FILE] [--user NAME] [--cacert FILE] [--capath DIR] [--no-system-ca]\n"
    "                [--cert FILE] [--key FILE] [--pin sha256//B64] [--tls-min 1.2|1.3]\n"
    "                [--ciphers LIST] [--insecure]\n"
    "                [--connect-timeout S] [--idle-timeout S] [--timeout S] [--max-reply-mb N]\n"
    "                FUNCTION [NAME=VALUE ...]\n";

constexpr const char* kHelp =
    "Sends one request to the clinical-data service exactly as the QorTest console does\n"
    "and prints the reply.\n\n"
    "  --url URL            the service URL (default: the build's default service URL)\n"
    "  --templates FILE     the templates file (default: the one beside the program)\n"
    "  --xml TEXT           send TEXT as the argument instead of a filled template\n"
    "  --outline            print the reply's outline, two spaces per level\n"
    "  --trace              write the exchange (headers, status, timing, sizes) to stderr\n"
    "  --history            keep the exchange in the history the console keeps\n"
    "                       ($QORTEST_HISTORY, else ~/.local/share/QorTest/history.sqlite)\n"
    "  --privacy FILE       write patient data to the history only through the rules of\n"
    "                       FILE (keyed by $QOR_PRIVACY_KEY); the screen shows the real reply\n"
    "  --fail               exit 4 when the service's answer carries a code other than 0\n"
    "                       or is a SOAP fault (the reply is still printed)\n"
    "  --validate [FILE.xsd] check the answer against FILE.xsd (default: the shipped schema\n"
    "                       of FUNCTION's answer); the issues go to stderr, exit 4 if any\n"
    "  --connect-timeout S  seconds to wait for the connection (default 30, 0: no limit)\n"
    "  --idle-timeout S     seconds without a byte sent or received (default 60, 0: no limit)\n"
    "  --timeout S          seconds for the whole exchange (default 0: no limit)\n"
    "  --max-reply-mb N     largest reply body in MB (default 1024, 0: no limit)\n"
    "  --user NAME          answer the service's (or proxy's) request for HTTP credentials\n"
    "                       with NAME and the password in $QOR_HTTP_PASSWORD\n"
    "%TLS%"
    "  --help, --version\n\n"
    "NAME=VALUE fills the template: username= and password= for Login, token= for the\n"
    "session token, and the template's placeholder names for the other functions;\n"
    "qor-call FUNCTION --help lists the names FUNCTION takes.\n"
    "Exit status: 0 a reply, 1 an error reply of the worker, 2 a usage error,\n"
    "4 with --fail an answer whose code is not 0 or a SOAP fault, or with --validate an\n"
    "answer that does not match the schema, 130 cancelled by\n"
    "Ctrl-C or SIGTERM.\n";

constexpr int kExitServiceFailed = 4;

struct CallOptions {
  std::string url;
  bool urlGiven = false;
  std::string templates;
  std::optional<std::string> xml;
  bool outline = false;
  bool trace = false;
  bool history = false;
  std::optional<std::string> privacy;  // the privacy rules file
  bool fail = false;
  bool validate = false;
  std::string schema;  // --validate's file; empty: the shipped one
  std::optional<std::string> httpUser;
  bool help = false, version = false;
  qor::ExchangeLimits limits;
  qor::TlsSettings tls;
  std::string function;
  std::vector<std::pair<std::string, std::string>> assignments;
};

struct UsageError {
  std::string message;
};

CallOptions ParseArguments(const std::vector<std::string>& args) {
  CallOptions options;
  options.url = qor::DefaultServiceUrl();
  std::optional<std::string> function;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError{"option " + arg + " needs a value"};
      return args[++i];
    };
    // A number of `unit`, 0 up to 1e9, given in units of 1/scale and rounded.
    const auto number = [&](const char* unit, double scale) -> std::uint64_t {
      const std::string text = value();
      char* end = nullptr;
      const double n = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(n >= 0) || n > 1e9)
        throw UsageError{"option " + arg + " needs a number of " + unit + ", 0 or more"};
      // A limit that is given never rounds down to "no limit".
      return std::max<std::uint64_t>(static_cast<std::uint64_t>(n * scale + 0.5), n > 0 ? 1 : 0);
    };
    const auto seconds = [&] {
      return std::chrono::milliseconds(static_cast<std::int64_t>(number("seconds", 1000.0)));
    };
    std::string tlsError;
    if (const qor::TlsOptionRead tls = qor::ReadTlsOption(args, i, options.tls, tlsError);
        tls != qor::TlsOptionRead::kNotTls) {
      if (tls == qor::TlsOptionRead::kBad) throw UsageError{tlsError};
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--history") {
      options.history = true;
    } else if (arg == "--privacy") {
      options.privacy = value();
    } else if (arg == "--fail") {
      options.fail = true;
    } else if (arg == "--validate") {
      options.validate = true;
      // Its file is optional: the next word is it when it names a schema.
      if (i + 1 < args.size() && args[i + 1].size() > 4 && args[i + 1].ends_with(".xsd") && !args[i + 1].starts_with("-"))
        options.schema = args[++i];
    } else if (arg == "--connect-timeout") {
      options.limits.connect = seconds();
    } else if (arg == "--idle-timeout") {
      options.limits.idle = seconds();
    } else if (arg == "--timeout") {
      options.limits.total = seconds();
    } else if (arg == "--max-reply-mb") {
      options.limits.maxReplyBytes = number("MB", 1024.0 * 1024.0);
    } else if (arg == "--user") {
      options.httpUser = value();
    } else if (arg == "--url") {
      options.url = value();
      options.urlGiven = true;
    } else if (arg == "--xml") {
      options.xml = value();
    } else if (arg == "--templates") {
      options.templates = value();
    } else if (arg == "--outline") {
      options.outline = true;
    } else if (arg.starts_with("--")) {
      throw UsageError{"unknown option " + arg};
    } else if (!function) {
      function = arg;
    } else if (const auto eq = arg.find('='); eq != std::string::npos) {
      options.assignments.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    } else {
      throw UsageError{"unexpected argument " + arg + " (expected NAME=VALUE)"};
    }
  }
  if (function) options.function = *function;
  if (options.help || options.version) return options;
  if (!function) throw UsageError{"no FUNCTION given"};
  return options;
}

std::string ProgramDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : exe.parent_path().string();
}

qor::NameValueList TemplatesOf(const CallOptions& options) {
  return core::LoadTemplates(options.templates.empty() ? ProgramDir() + "/" + core::kTemplatesFileName
                                                          : options.templates);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

std::string NoTemplateMessage(const CallOptions& options) {
  return "qor-call: no template for " + options.function +
         " in the templates file: nothing sent (give --xml TEXT or --templates FILE)\n";
}

// The request's XML argument; nothing when the function has no template.
// A NAME that the function does not take is a usage error: a mistyped name
// would otherwise send the request without its value.
std::optional<std::string> BuildArgument(const CallOptions& options) {
  // The frame cannot carry a line break: a multi-line --xml goes whole.
  if (options.xml) return core::EncodeArgumentLineBreaks(*options.xml);
  const qor::NameValueList templates = TemplatesOf(options);
  std::string argument = core::ComposeArgument(templates, options.function, options.assignments);
  if (argument.empty()) return std::nullopt;
  const std::vector<std::string> names = core::ParameterNames(templates, options.function);
  for (const auto& [name, value] : options.assignments)
    if (std::find(names.begin(), names.end(), name) == names.end())
      throw UsageError{"unknown parameter " + name + " of " + options.function + " (it takes " + JoinNames(names) +
                       ")"};
  return argument;
}

// qor-call FUNCTION --help: the names FUNCTION takes.
int PrintFunctionHelp(const CallOptions& options) {
  const qor::NameValueList templates = TemplatesOf(options);
  if (templates.Value(options.function).empty()) {
    std::cerr << NoTemplateMessage(options);
    return 2;
  }
  std::cout << kUsage << "\n"
            << options.function << " takes NAME=VALUE for: "
            << JoinNames(core::ParameterNames(templates, options.function)) << "\n";
  return 0;
}

void PrintOutline(std::string_view data) {
  // Written as it is read: neither the outline nor a tree of it is held.
  const core::OutlineWritten written = core::WriteOutline(StringManip::TrimView(data), std::cout);
  std::cout << std::flush;
  if (written.error) std::cerr << "qor-call: outline: " << *written.error << "\n";
  if (written.deepNodes > 0) std::cerr << "qor-call: outline: " << written.DepthNote() << "\n";
}

// The answer to a 401/407: --user and $QOR_HTTP_PASSWORD, given once (a
// second request for them means they were refused); nothing without --user.
qor::TCredentialsPrompt CredentialsOf(const CallOptions& options) {
  if (!options.httpUser) return nullptr;
  const char* password = std::getenv("QOR_HTTP_PASSWORD");
  auto given = std::make_shared<std::atomic<bool>>(false);
  return [user = *options.httpUser, password = std::string(password ? password : ""),
          given](const qor::HttpAuthChallenge& challenge) -> std::optional<qor::HttpCredentials> {
    if (given->exchange(true)) {
      std::cerr << "qor-call: HTTP " << challenge.status << ": the credentials of --user " << user
                << " were refused\n";
      return std::nullopt;
    }
    return qor::HttpCredentials{user, password};
  };
}

std::atomic<bool> g_interrupted{false};

}  // namespace

// What a call needs before anything is sent: the imported service's
// description, the argument, the privacy rules, the schema, every TLS
// setting tried. Each fault is told; its exit status, or nothing to go on.
struct Prepared {
  std::string argument;
  std::unique_ptr<core::PrivacyMask> privacy;
  std::shared_ptr<const core::CompiledSchema> schema;
};
std::optional<int> Prepare(CallOptions& options, Prepared& prepared) {
  // A service imported by qor-import: its description beside its templates
  // file, its endpoint the default URL.
  if (!options.templates.empty()) {
    std::string error;
    const std::string endpoint = qor::InstallImportedServiceBeside(options.templates, error);
    if (!error.empty()) {
      std::cerr << "qor-call: " << error << "\n";
      return 2;
    }
    if (!endpoint.empty() && !options.urlGiven) options.url = endpoint;
  }
  std::optional<std::string> argument;
  try {
    argument = BuildArgument(options);
  } catch (const UsageError& e) {
    std::cerr << "qor-call: " << e.message << "\n" << kUsage;
    return 2;
  }
  if (!argument) {
    std::cerr << NoTemplateMessage(options);
    return 2;
  }
  prepared.argument = std::move(*argument);
  // A rules file with a fault stops the call before anything is sent.
  std::unique_ptr<core::PrivacyMask>& privacy = prepared.privacy;
  if (options.privacy) {
    std::string notice, error;
    privacy = core::LoadPrivacyMask(*options.privacy, notice, error);
    if (!privacy) {
      std::cerr << "qor-call: " << error << "\n";
      return 2;
    }
    if (!notice.empty()) std::cerr << "qor-call: " << notice << "\n";
  }
  // The schema is compiled before anything is sent.
  std::shared_ptr<const core::CompiledSchema>& schema = prepared.schema;
  if (options.validate) {
    std::string file = options.schema;
    if (file.empty()) file = core::ShippedSchema(core::DefaultSchemasFolder(), options.function);
    if (file.empty()) {
      std::cerr << "qor-call: no schema is shipped for " << options.function << "'s answer (looked in "
                << core::DefaultSchemasFolder() << "); give one: --validate FILE.xsd\n";
      return 2;
    }
    std::string error;
    schema = core::CompiledSchema::Load(file, error);
    if (!schema) {
      std::cerr << "qor-call: unusable schema: " << error << "\n";
      return 2;
    }
  }
  // Every certificate, key and passphrase is tried before anything is sent.
  if (const auto problem = qor::CheckTlsSettings(options.tls)) {
    std::cerr << "qor-call: " << *problem << "\n";
    return 2;
  }

  return std::nullopt;
}

// Red and bold on a terminal: the answer that follows came from a server
// nobody checked.
void MarkInsecure() {
  const std::string mark = "--insecure: " + std::string(qor::kCertificateNotChecked) +
                           " (the server's certificate and name are not verified)";
  std::cerr << "qor-call: " << (::isatty(STDERR_FILENO) ? "\033[1;31m" + mark + "\033[0m" : mark) << "\n";
}

// The exit status a reply makes: 1 a worker's error reply, 4 with --fail a
// refused answer or with --validate one that does not match its schema.
int StatusOfReply(const CallOptions& options, const qor::ExchangeRecord& record, std::string_view data,
                  const core::CompiledSchema* schema) {
  int status = qor::IsWorkerErrorReply(data, options.function) ? 1 : 0;
  // As curl's --fail for an HTTP error: the service said no.
  if (options.fail && (record.soapFault || (status == 0 && !record.answerCode.empty() && record.answerCode != "0")))
    status = kExitServiceFailed;
  if (schema && status == 0) {
    const core::SchemaVerdict verdict = schema->ValidateStreamed(data);
    if (!verdict.valid) {
      std::cerr << "qor-call: the answer does not match " << schema->Path() << " (" << verdict.total
                << (verdict.total == 1 ? " issue" : " issues") << "):\n"
                << verdict.Text() << std::flush;
      status = kExitServiceFailed;
    }
  }
  if (status != 0 && !options.httpUser && (record.httpStatus == 401 || record.httpStatus == 407))
    std::cerr << "qor-call: HTTP " << record.httpStatus
              << ": credentials are needed; give --user NAME and the password in $QOR_HTTP_PASSWORD\n";
  return status;
}

int Main(int argc, char** argv) {
  // The worker converts text with the character set of the user's locale.
  std::setlocale(LC_ALL, "");

  CallOptions options;
  try {
    options = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "qor-call: " << e.message << "\n" << kUsage;
    return 2;
  }
  if (options.help && !options.function.empty()) return PrintFunctionHelp(options);
  if (options.help) {
    std::string help = kHelp;
    help.replace(help.find("%TLS%"), 5, qor::TlsOptionsUsage());
    std::cout << kUsage << "\n" << help;
    return 0;
  }
  if (options.version) {
    std::cout << "qor-call " << QOR_VERSION << "\n";
    return 0;
  }
  qor::InitFunctionList();
  Prepared prepared;
  if (const auto stop = Prepare(options, prepared)) return *stop;
  const std::unique_ptr<core::PrivacyMask>& privacy = prepared.privacy;

  if (options.tls.insecure) MarkInsecure();

  // The worker gets this signal: a cancel before it starts ends it too.
  auto cancel = std::make_shared<qor::CancelSignal>();
  // Ctrl-C and SIGTERM cancel the exchange.
  const qor::SignalWatch signals([cancel](int, int) {
    g_interrupted = true;
    cancel->Cancel();
  });
  qor::InitServiceAccess();
  // Replies come back to this thread through a queue; a 401/407 is cancelled.
  qor::ReplyQueue replies;
  qor::ExchangeRecord record;
  qor::InstallWorkerHost({[&](qor::WorkerReply reply) {
                            record = std::move(reply.record);
                            replies.Push(std::move(reply.frame));
                          },
                          CredentialsOf(options)});
  int status = 0;
  // A history that cannot be written costs the call nothing but a message.
  std::unique_ptr<history::HistoryWriter> historyOut;
  history::HistoryWriter::Filter privacyFilter;
  if (privacy)
    privacyFilter = [&privacy](qor::ExchangeRecord& r, std::string& reply) { core::MaskExchange(*privacy, r, reply); };
  if (options.history)
    historyOut = std::make_unique<history::HistoryWriter>(
        history::DefaultHistoryPath(), history::HistoryOptions{},
        [](const std::string& message) { std::cerr << "qor-call: " << message << "\n" << std::flush; },
        privacyFilter);
  OnReply = [&](const std::string& frame) {
    // The data are printed from the frame itself unless an ETX must come out.
    const std::optional<std::string_view> view = qor::ReplyDataView(frame);
    const std::string copy = view ? std::string() : qor::ReplyDataOf(frame);
    const std::string_view data = view ? *view : copy;
    if (options.trace)
      std::cerr << qor::DescribeExchange(record) << "* reply: " << core::SizesText(record.bytesReceived, data.size())
                << "\n" << std::flush;
    if (options.outline) PrintOutline(data);
    else std::cout << data << "\n" << std::flush;
    status = StatusOfReply(options, record, data, prepared.schema.get());
    if (historyOut) historyOut->Append(record, data);
  };

  try {
    qor::WorkerOptions start;
    start.limits = options.limits;
    start.cancel = cancel;
    start.tls = options.tls;
    qor::StartWorker(qor::BuildRequestFrame(StringManip::Trim(options.url), options.function, prepared.argument), start);
  } catch (const std::exception& e) {
    std::cerr << "qor-call: " << e.what() << "\n";
    return 2;
  }
  std::optional<std::string> reply;
  while (!(reply = replies.WaitPop(std::chrono::hours(1)))) {
  }
  qor::DispatchReply(*reply);
  // The exchange is in the history before the program ends, or stderr says
  // it is not.
  constexpr auto kHistoryBound = std::chrono::seconds(20);
  if (historyOut && historyOut->Drain(kHistoryBound) != 0)
    std::cerr << "qor-call: the exchange was not written to the history within " << kHistoryBound.count()
              << " s; left out\n";

  if (privacy && historyOut)
    for (const auto& warning : privacy->UnmatchedWarnings()) std::cerr << "qor-call: " << warning << "\n";

  return g_interrupted ? 130 : status;
}

// Whatever way Main ends, the workers and other background tasks end before
// the process does.
int main(int argc, char** argv) { return qor::EndJobs(Main(argc, argv), std::chrono::seconds(10), "qor-call"); }
