#pragma once

#include <functional>
#include <string>

#include "service/ExchangeRecord.h"
#include "service/HttpExchange.h"

namespace qor {

// What a worker hands to its host: the reply frame, exactly as the console
// reads it, and the record of what the request did.
struct WorkerReply {
  std::string frame;
  ExchangeRecord record;
};

// How workers reach the program that runs them. Installed once at start-up,
// before any worker exists, and only read afterwards: the console posts the
// reply into its event loop and asks for credentials in a dialog; qor-call and
// tests push into a queue they wait on and answer "cancel".
struct WorkerHost {
  // Called on the worker thread with its one reply; the host then calls
  // DispatchReply on its own user-interface thread. Unset drops the reply.
  std::function<void(WorkerReply reply)> handOverReply;
  // Asked on the worker thread for a 401/407; unset means cancel.
  qor::TCredentialsPrompt credentialsPrompt;
};

// Throws std::logic_error when a host is installed already.
void InstallWorkerHost(WorkerHost host);
// The installed host; an empty one (drop replies, cancel prompts) before.
const WorkerHost& InstalledWorkerHost();

}  // namespace qor
