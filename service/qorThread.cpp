#include "qorThread.h"

#include <array>
#include <atomic>
#include <thread>

#include "StringManip.h"
#include "WideText.h"

namespace {

std::atomic<int> g_workers{0};

using enum TStoreSrvOperation;
// Catalogue index -> operation. FindDocument and DocumentReplicate have no row.
constexpr std::array<TStoreSrvOperation, DispatchCount> kDispatch = {
    Login,           Logout,           FindPatient,
    PatientReplicate, ExtendedPatientReplicate, FindResult,
    ResultReplicate, FindHealthCareProfessionalID, FindOrganisationID,
    eBizCount,       eBizPeek,         eBizDelete,
    InterfaceStatus, MergePatient,     UnmergePatient,
    FindMerge,       SubscribeToStore, UnSubscribeToStore,
    AddPatientSubscription, AmendPatientSubscription, AddResultSubscription,
    AmendResultSubscription, GetMySubscriptions, DeleteSubscription,
    GetTimeoutValue};

}  // namespace

int ActiveWorkers() { return g_workers.load(); }

TStoreSrvOperation DispatchOperation(int index) {
  return kDispatch.at(static_cast<std::size_t>(index));
}

TQORThread::TQORThread(bool CreateSuspended) {
  ++g_workers;
  if (!CreateSuspended) Start();
}

TQORThread::~TQORThread() {
  try {
    Service.reset();
  } catch (...) {
  }
  --g_workers;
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
    ResultCode = 1008;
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
    } catch (const std::exception& e) {
      ResultCode = 1008;
      reply = std::string("Error: Create Interface Instance generated ") + e.what();
    }
    if (Service) {
      const int index = FunctionList.IndexOfName(Message.FunctionName);
      if (index >= 0 && index < DispatchCount) {
        try {
          // A message without parameters sends an empty argument.
          const std::string argument = Message.Params.empty() ? std::string() : Message.Params.front().Value;
          reply = FromWide(Service->Call(DispatchOperation(index), ToWide(argument)));
        } catch (const std::exception& e) {
          reply = std::string("Error: Qor Function returned \"") + e.what() + "\"";
          ResultCode = 1009;
        }
      } else {
        reply = "Error: function " + Message.FunctionName + " not recognised.";
      }
    }
  } catch (...) {
    // Not a failure with a message text: the reply below still goes out.
  }
  try {
    if (reply.empty()) {
      reply = "Error: No action performed.";
      ResultCode = 1008;
    }
    DeliverReply(reply);
  } catch (...) {
    // Nothing can be reported any more; the thread must not take the process down.
  }
}

void TQORThread::DeliverReply(const std::string& text) {
  std::string data;
  if (ResultCode != 0) {
    const std::size_t colon = text.find(':');
    const std::string_view description =
        colon == std::string::npos ? std::string_view(text) : std::string_view(text).substr(colon + 1);
    // Name and description go in as character data, so that a failure text
    // with "<" or "&" keeps the document well-formed.
    const std::string name = StringManip::EscapeMarkup(Message.FunctionName);
    data = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><" + name + "><code>" +
           std::to_string(ResultCode) + "</code><desc>" + StringManip::EscapeMarkup(description) + "</desc></" +
           name + ">";
  } else {
    data = text;
  }
  HandOverReply(std::string(1, STX) + Message.MessageId + FS + Message.FunctionName + FS + data + ETX);
}
