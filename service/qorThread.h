#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/ExchangeRecord.h"
#include "service/TlsSettings.h"
#include "common/qorCommon.h"
#include "service/qorstore2.h"

// The worker that carries out one request. Made suspended, its Message filled
// from the request frame, then started: it runs Execute once on a detached
// thread of its own, hands exactly one reply to the installed worker host and
// deletes itself. Never touch it after Start(). qor::StartWorker does all of it.
namespace qor {
class ConnectionCache;
}

class TQORThread final {
 public:
  explicit TQORThread(bool CreateSuspended);
  ~TQORThread();
  TQORThread(const TQORThread&) = delete;
  TQORThread& operator=(const TQORThread&) = delete;

  TQORMessage Message;
  std::shared_ptr<StoreSrvSoap> Service;
  std::int32_t ResultCode = 0;

  // How long the exchange may wait, how to end it early, and what it did.
  qor::ExchangeLimits Limits;
  qor::RequestExtras Extras;  // a caller's own headers and authentication
  qor::TlsSettings Tls;
  std::shared_ptr<qor::ConnectionCache> Connections;  // none: a connection of its own
  std::shared_ptr<qor::CancelSignal> Cancel = std::make_shared<qor::CancelSignal>();
  std::shared_ptr<qor::SentRequest> Sent = std::make_shared<qor::SentRequest>();
  // Sent instead of the binding's request when set (WorkerOptions::requestBody).
  std::shared_ptr<const std::string> RequestBody;
  qor::ExchangeRecord Record;

  // Starts the run on a new thread; the object must have been made with new.
  void Start();
  // Runs it here and frees it; the object must have been made with new.
  void RunHere();

  // The run: bind, dispatch by catalogue index, deliver one reply. Never throws.
  void Execute();

  // Wraps `text` in the error document when ResultCode is not 0, builds the
  // reply frame and hands it over.
  void DeliverReply(std::string text);

 private:
  // The one end of every run: settles the record's outcome and delivers the
  // reply (an empty one becomes "No action performed"). Never throws.
  void Finish(std::string reply, bool notRecognised);

  bool createSuspended_;  // as made; the thread starts only with Start()
  bool started_ = false;
  bool onOwnThread_ = false;  // set by the thread Start() made, as it begins
};

namespace qor {

class ConnectionCache;

struct WorkerOptions {
  ExchangeLimits limits;
  // The signal that cancels the request; a new one when empty.
  std::shared_ptr<CancelSignal> cancel;
  // The SOAP request to send as it is, instead of the one the binding makes
  // of the frame's argument (a request edited by hand); the reply is read as
  // the frame's function's.
  std::shared_ptr<const std::string> requestBody;
  RequestExtras extras;  // none by default
  // Trust, client certificate and TLS limits of https URLs.
  TlsSettings tls;
  // Connections kept across the caller's requests; none: this request
  // connects anew and closes its connection at its end.
  std::shared_ptr<ConnectionCache> connections;
  // Runs the request on the caller's thread: StartWorker returns once its
  // one reply has been handed over. For a caller that would only wait for
  // it (a scenario's user); it is cancelled from other threads as ever.
  bool onCallingThread = false;
};
// What the starter keeps of a worker: the number of its exchange record and
// the signal that cancels it.
struct WorkerTicket {
  std::uint64_t sequence = 0;
  std::shared_ptr<CancelSignal> cancel;
  // What the request has sent, once it has.
  std::shared_ptr<const SentRequest> sent;
};

// Starts one worker for a request frame. A frame that cannot be parsed throws
// its QorError and starts nothing. Sequence numbers count from 1 per process.
WorkerTicket StartWorker(std::string_view requestFrame, const WorkerOptions& options = {});

// Workers that exist (created and not yet destroyed).
int ActiveWorkers();
// Waits until no worker exists, at most `timeout`; true when none is left.
// Lets a host that is about to exit, or a test, wait for the last clean-up.
bool WaitForWorkers(std::chrono::milliseconds timeout);

// The StoreSrvSoap operation that catalogue position `index` calls (0 to 24).
qor::TStoreSrvOperation DispatchOperation(int index);

}  // namespace qor
