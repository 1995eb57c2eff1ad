#include "service/qorThread.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/BackgroundJobs.h"
#include "service/HttpExchange.h"
#include "service/ImportedService.h"
#include "service/WideText.h"
#include "service/WorkerHost.h"

namespace {

struct WorkerCount {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};
WorkerCount& Workers() {
  static WorkerCount workers;
  return workers;
}

}  // namespace

namespace qor {

int ActiveWorkers() {
  WorkerCount& w = Workers();
  std::lock_guard lock(w.mutex);
  return w.count;
}

bool WaitForWorkers(std::chrono::milliseconds timeout) {
  WorkerCount& w = Workers();
  std::unique_lock lock(w.mutex);
  return w.changed.wait_for(lock, timeout, [&] { return w.count == 0; });
}

qor::TStoreSrvOperation DispatchOperation(int index) {
  static const std::array<qor::TStoreSrvOperation, kCatalogueSize> dispatch = [] {
    std::array<qor::TStoreSrvOperation, kCatalogueSize> table{};
    for (int i = 0; i < kCatalogueSize; ++i)
      table[static_cast<std::size_t>(i)] = qor::FindStoreSrvOperation(CatalogueAt(i).operation).value();
    return table;
  }();
  return dispatch.at(static_cast<std::size_t>(index));
}

WorkerTicket StartWorker(std::string_view requestFrame, const WorkerOptions& options) {
  static std::atomic<std::uint64_t> sequence{0};
  auto worker = std::make_unique<TQORThread>(true);
  worker->Message.Parse(requestFrame);
  worker->Limits = options.limits;
  worker->Extras = options.extras;
  worker->Tls = options.tls;
  worker->Connections = options.connections;
  if (options.cancel) worker->Cancel = options.cancel;
  worker->RequestBody = options.requestBody;
  ExchangeRecord& record = worker->Record;
  record.sequence = ++sequence;
  record.function = worker->Message.FunctionName;
  record.url = MaskUrlCredentials(worker->Message.ServiceUrl);
  if (!worker->Message.Params.empty()) record.argument = MaskPasswordElements(worker->Message.Params.front().Value);
  record.started = std::chrono::system_clock::now();
  WorkerTicket ticket{record.sequence, worker->Cancel, worker->Sent};
  if (options.onCallingThread) worker.release()->RunHere();
  else worker.release()->Start();
  return ticket;
}

}  // namespace qor

// Starting from inside the constructor would run Execute on an object whose
// Message is not yet filled: the flag is kept, and Start() is the one start.
TQORThread::TQORThread(bool CreateSuspended) : createSuspended_(CreateSuspended) {
  WorkerCount& w = Workers();
  std::lock_guard lock(w.mutex);
  ++w.count;
}

TQORThread::~TQORThread() {
  try {
    Service.reset();
  } catch (...) {
  }
  // OpenSSL keeps random generators per thread, freed when the thread ends;
  // a program that ends as soon as no worker is left would find them still
  // held, so the worker's thread lets go of them before it counts as gone.
  if (onOwnThread_) OPENSSL_thread_stop();
  WorkerCount& w = Workers();
  {
    std::lock_guard lock(w.mutex);
    --w.count;
  }
  w.changed.notify_all();
}

void TQORThread::Start() {
  if (started_) return;
  started_ = true;
  try {
    qor::Jobs().Start([this] {
      onOwnThread_ = true;
      Execute();
      delete this;  // free on terminate
    });
  } catch (const std::exception& e) {
    // No thread to run on: the request still ends in exactly one reply.
    ResultCode = qor::kCodeNoBinding;
    Finish(std::string("Error: Start Thread generated ") + e.what(), false);
    delete this;
  }
}

void TQORThread::RunHere() {
  if (started_) return;
  started_ = true;
  Execute();
  delete this;
}

void TQORThread::Execute() {
  const auto start = std::chrono::steady_clock::now();
  ResultCode = 0;
  std::string reply;
  bool notRecognised = false;
  try {
    try {
      Service = NewStoreSrvProxy(Message.ServiceUrl);
      qor::HttpExchange& exchange = Service->Exchange();
      exchange.SetCredentialsPrompt(qor::InstalledWorkerHost().credentialsPrompt);
      exchange.SetLimits(Limits);
      if (!Extras.Empty()) exchange.SetExtras(Extras);
      exchange.SetTls(Tls);
      if (Connections) exchange.SetConnections(Connections);
      exchange.SetCancelSignal(Cancel);
      exchange.SetSentRequest(Sent);
      exchange.SetRecord(&Record);
      if (RequestBody) Service->SetRequestBody(RequestBody);
    } catch (const std::exception& e) {
      Service.reset();
      ResultCode = qor::kCodeNoBinding;
      reply = std::string("Error: Create Interface Instance generated ") + e.what();
    }
    if (Service) {
      const int index = FunctionList.IndexOfName(Message.FunctionName);
      if (index >= 0 && index < qor::kCatalogueSize) {
        try {
          // A message without parameters sends an empty argument.
          const std::string argument = Message.Params.empty() ? std::string() : Message.Params.front().Value;
          reply = Service->CallLocal(qor::DispatchOperation(index), qor::ToWide(argument));
          Record.answerCode = qor::AnswerCodeOf(reply);
        } catch (const qor::SoapFault& e) {
          // The service answered with a fault: its code is the answer.
          Record.answerCode = e.FaultCode;
          Record.soapFault = true;
          reply = std::string("Error: Qor Function returned \"") + e.what() + "\"";
          ResultCode = qor::kCodeCallFailed;
        } catch (const std::exception& e) {
          reply = std::string("Error: Qor Function returned \"") + e.what() + "\"";
          ResultCode = qor::kCodeCallFailed;
        }
      } else if (const qor::ImportedService* imported = qor::InstalledImportedService();
                 imported && imported->actions.count(Message.FunctionName)) {
        // An operation of an imported service: its filled template in that
        // service's envelope, with its action.
        try {
          const std::string argument = Message.Params.empty() ? std::string() : Message.Params.front().Value;
          qor::HttpExchange& exchange = Service->Exchange();
          exchange.SetSoap12(imported->soap12);
          const std::string request = RequestBody ? *RequestBody : qor::ImportedEnvelope(imported->soap12, argument);
          reply = qor::ReadImportedReply(exchange.Send(request, imported->actions.find(Message.FunctionName)->second));
          Record.answerCode = qor::AnswerCodeOf(reply);
        } catch (const qor::SoapFault& e) {
          Record.answerCode = e.FaultCode;
          Record.soapFault = true;
          reply = std::string("Error: Qor Function returned \"") + e.what() + "\"";
          ResultCode = qor::kCodeCallFailed;
        } catch (const std::exception& e) {
          reply = std::string("Error: Qor Function returned \"") + e.what() + "\"";
          ResultCode = qor::kCodeCallFailed;
        }
      } else {
        reply = qor::NotRecognisedText(Message.FunctionName);
        notRecognised = true;
      }
    }
  } catch (...) {
    // Not a failure with a message text: the reply below still goes out.
  }
  Record.elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Finish(std::move(reply), notRecognised);
}

void TQORThread::Finish(std::string reply, bool notRecognised) {
  try {
    if (reply.empty()) {
      reply = "Error: No action performed.";
      ResultCode = qor::kCodeNoBinding;
    }
    Record.resultCode = ResultCode;
    // An unknown function is answered without an error document, yet it is no success.
    const bool failed = ResultCode != 0 || notRecognised;
    if (Record.state == qor::ExchangeState::InFlight)
      Record.state = failed ? qor::ExchangeState::Failed : qor::ExchangeState::Done;
    if (failed) Record.failure = reply;
    DeliverReply(std::move(reply));
  } catch (...) {
    // Nothing can be reported any more; the thread must not take the process down.
  }
}

void TQORThread::DeliverReply(std::string text) {
  if (ResultCode != 0) text = qor::ErrorDocument(Message.FunctionName, ResultCode, text);
  std::string frame = qor::BuildReplyFrameAround(Message.MessageId, Message.FunctionName, std::move(text));
  // A large reply is held once while the host prepares it, not three times.
  std::string().swap(text);
  const qor::WorkerHost& host = qor::InstalledWorkerHost();
  if (host.handOverReply) host.handOverReply(qor::WorkerReply{std::move(frame), std::move(Record)});
}
