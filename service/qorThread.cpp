#include "qorThread.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "WideText.h"
#include "WorkerHost.h"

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

TStoreSrvOperation DispatchOperation(int index) {
  static const std::array<TStoreSrvOperation, kCatalogueSize> dispatch = [] {
    std::array<TStoreSrvOperation, kCatalogueSize> table{};
    for (int i = 0; i < kCatalogueSize; ++i)
      table[static_cast<std::size_t>(i)] = FindStoreSrvOperation(CatalogueAt(i).operation).value();
    return table;
  }();
  return dispatch.at(static_cast<std::size_t>(index));
}

void StartWorker(std::string_view requestFrame) {
  auto worker = std::make_unique<TQORThread>(true);
  worker->Message.Parse(requestFrame);
  worker.release()->Start();
}

}  // namespace qor

TQORThread::TQORThread(bool CreateSuspended) {
  {
    WorkerCount& w = Workers();
    std::lock_guard lock(w.mutex);
    ++w.count;
  }
  if (!CreateSuspended) Start();
}

TQORThread::~TQORThread() {
  try {
    Service.reset();
  } catch (...) {
  }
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
    std::thread([this] {
      Execute();
      delete this;  // free on terminate
    }).detach();
  } catch (const std::exception& e) {
    // No thread to run on: the request still ends in exactly one reply.
    ResultCode = qor::kCodeNoBinding;
    DeliverReply(std::string("Error: Start Thread generated ") + e.what());
    delete this;
  }
}

void TQORThread::Execute() {
  ResultCode = 0;
  std::string reply;
  try {
    try {
      Service = NewStoreSrvProxy(Message.ServiceUrl);
      Service->Exchange().SetCredentialsPrompt(qor::InstalledWorkerHost().credentialsPrompt);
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
          reply = FromWide(Service->Call(qor::DispatchOperation(index), ToWide(argument)));
        } catch (const std::exception& e) {
          reply = std::string("Error: Qor Function returned \"") + e.what() + "\"";
          ResultCode = qor::kCodeCallFailed;
        }
      } else {
        reply = qor::NotRecognisedText(Message.FunctionName);
      }
    }
  } catch (...) {
    // Not a failure with a message text: the reply below still goes out.
  }
  try {
    if (reply.empty()) {
      reply = "Error: No action performed.";
      ResultCode = qor::kCodeNoBinding;
    }
    DeliverReply(reply);
  } catch (...) {
    // Nothing can be reported any more; the thread must not take the process down.
  }
}

void TQORThread::DeliverReply(const std::string& text) {
  const std::string data = ResultCode != 0 ? qor::ErrorDocument(Message.FunctionName, ResultCode, text) : text;
  const qor::WorkerHost& host = qor::InstalledWorkerHost();
  if (host.handOverReply)
    host.handOverReply(qor::WorkerReply{qor::BuildReplyFrame(Message.MessageId, Message.FunctionName, data)});
}
