// qor-call: sends one request through the console's path (request frame, a
// TQORThread, the reply frame handed back to this thread) and prints the reply.
//
//   qor-call [--url URL] [--templates FILE] [--xml TEXT] [--outline] FUNCTION [NAME=VALUE ...]
//
// Without --xml the function's template is filled as a freshly started console
// fills it; NAME=VALUE supplies what the operator would type.
// Exit status: 0 a reply that is not a worker error; 1 a worker error reply
// (error document or "not recognised" text); 2 usage error.

#include <chrono>
#include <clocale>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleLogic.h"
#include "HttpExchange.h"
#include "ReplyQueue.h"
#include "ServiceAccess.h"
#include "StringManip.h"
#include "XmlOutline.h"
#include "qorCommon.h"
#include "WorkerHost.h"
#include "qorThread.h"

namespace {

constexpr const char* kUsage =
    "usage: qor-call [--url URL] [--templates FILE] [--xml TEXT] [--outline] FUNCTION [NAME=VALUE ...]\n";

struct CallOptions {
  std::string url;
  std::string templates;
  std::optional<std::string> xml;
  bool outline = false;
  std::string function;
  std::vector<std::pair<std::string, std::string>> assignments;
};

struct UsageError {
  std::string message;
};

CallOptions ParseArguments(const std::vector<std::string>& args) {
  CallOptions options;
  options.url = DefaultServiceUrl();
  std::optional<std::string> function;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError{"option " + arg + " needs a value"};
      return args[++i];
    };
    if (arg == "--url") {
      options.url = value();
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
  if (!function) throw UsageError{"no FUNCTION given"};
  options.function = *function;
  return options;
}

std::string ProgramDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : exe.parent_path().string();
}

// The request's XML argument; nothing when the function has no template.
std::optional<std::string> BuildArgument(const CallOptions& options) {
  if (options.xml) return options.xml;
  const std::string path = options.templates.empty()
                               ? ProgramDir() + "/" + console::kTemplatesFileName
                               : options.templates;
  std::string argument = console::ComposeArgument(console::LoadTemplates(path), options.function,
                                                  options.assignments);
  if (argument.empty()) return std::nullopt;
  return argument;
}

void PrintOutline(const std::string& data) {
  console::OutlineTree tree;
  const auto error = tree.Load(console::FlattenXml(StringManip::Trim(data)));
  std::cout << tree.Dump() << std::flush;
  if (error) std::cerr << "qor-call: outline: " << *error << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // The worker converts text with the character set of the user's locale.
  std::setlocale(LC_ALL, "");

  CallOptions options;
  try {
    options = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "qor-call: " << e.message << "\n" << kUsage;
    return 2;
  }
  InitFunctionList();
  const std::optional<std::string> argument = BuildArgument(options);
  if (!argument) {
    std::cerr << "qor-call: no template for " << options.function
              << " in the templates file: nothing sent (give --xml TEXT or --templates FILE)\n";
    return 2;
  }

  InitServiceAccess();
  // Replies come back to this thread through a queue; a 401/407 is cancelled.
  ReplyQueue replies;
  qor::InstallWorkerHost({[&replies](qor::WorkerReply reply) { replies.Push(std::move(reply.frame)); }, nullptr});
  int status = 0;
  OnReply = [&](const std::string& frame) {
    const std::string data = qor::ReplyDataOf(frame);
    if (options.outline) PrintOutline(data);
    else std::cout << data << "\n" << std::flush;
    status = qor::IsWorkerErrorReply(data, options.function) ? 1 : 0;
  };

  try {
    qor::StartWorker(qor::BuildRequestFrame(StringManip::Trim(options.url), options.function, *argument));
  } catch (const std::exception& e) {
    std::cerr << "qor-call: " << e.what() << "\n";
    return 2;
  }
  std::optional<std::string> reply;
  while (!(reply = replies.WaitPop(std::chrono::hours(1)))) {
  }
  DispatchReply(*reply);

  // Let the worker finish freeing itself before the process tears down.
  qor::WaitForWorkers(std::chrono::seconds(10));
  return status;
}
