// qor-call: sends one request through the console's path (request frame, a
// TQORThread, the reply frame handed back to this thread) and prints the reply.
//
//   qor-call [--url URL] --xml TEXT FUNCTION
//
// Exit status: 0 a reply that is not a worker error; 1 a worker error reply
// (error document or "not recognised" text); 2 usage error.

#include <chrono>
#include <clocale>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HttpExchange.h"
#include "ReplyQueue.h"
#include "ServiceAccess.h"
#include "StringManip.h"
#include "qorCommon.h"
#include "qorThread.h"

namespace {

constexpr const char* kUsage = "usage: qor-call [--url URL] --xml TEXT FUNCTION\n";

struct CallOptions {
  std::string url;
  std::optional<std::string> xml;
  std::string function;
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
    } else if (arg.starts_with("--")) {
      throw UsageError{"unknown option " + arg};
    } else if (!function) {
      function = arg;
    } else {
      throw UsageError{"unexpected argument " + arg};
    }
  }
  if (!function) throw UsageError{"no FUNCTION given"};
  options.function = *function;
  return options;
}

// The request's XML argument; nothing when the function has none to send.
std::optional<std::string> BuildArgument(const CallOptions& options) { return options.xml; }

bool IsWorkerError(const std::string& function, const std::string& data) {
  if (data == "Error: function " + function + " not recognised.") return true;
  std::string name;
  for (char c : function) {
    if (c == '<') name += "&lt;";
    else if (c == '>') name += "&gt;";
    else if (c == '&') name += "&amp;";
    else name += c;
  }
  return data.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\" ?><" + name + "><code>100");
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
  const std::optional<std::string> argument = BuildArgument(options);
  if (!argument) {
    std::cerr << "qor-call: no request for " << options.function << ": give --xml TEXT\n" << kUsage;
    return 2;
  }

  InitServiceAccess();
  InitFunctionList();
  SetCredentialsPrompt(nullptr);  // 401/407: cancel
  ReplyQueue replies;
  SetReplyHandOver([&replies](std::string frame) { replies.Push(std::move(frame)); });
  int status = 0;
  OnReply = [&](const std::string& frame) {
    const std::string data = StringManip::RemoveChar(StringManip::ExtractField(frame, FS, 3), ETX);
    std::cout << data << "\n" << std::flush;
    status = IsWorkerError(options.function, data) ? 1 : 0;
  };

  const std::string frame = std::string(1, STX) + "000001" + FS + StringManip::Trim(options.url) + FS +
                            options.function + FS + "XML;" + *argument;
  auto* worker = new TQORThread(true);
  worker->Message.Parse(frame);
  worker->Start();

  std::optional<std::string> reply;
  while (!(reply = replies.WaitPop(std::chrono::hours(1)))) {
  }
  DispatchReply(*reply);

  // Let the worker finish freeing itself before the process tears down.
  while (ActiveWorkers() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return status;
}
