#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qorCommon.h"
#include "qorstore2.h"

// The worker that carries out one request. The console creates it suspended,
// fills Message from the request frame and starts it; it then runs Execute
// once on a detached thread of its own, hands exactly one reply frame over
// (HandOverReply) and deletes itself. Never touch it after Start().
class TQORThread final {
 public:
  explicit TQORThread(bool CreateSuspended);
  ~TQORThread();
  TQORThread(const TQORThread&) = delete;
  TQORThread& operator=(const TQORThread&) = delete;

  TQORMessage Message;
  std::shared_ptr<StoreSrvSoap> Service;
  std::int32_t ResultCode = 0;

  // Starts the run on a new thread; the object must have been made with new.
  void Start();

  // The run: bind, dispatch by catalogue index, deliver one reply. Never throws.
  void Execute();

  // Wraps `text` in the error document when ResultCode is not 0, builds the
  // reply frame and hands it over.
  void DeliverReply(const std::string& text);

 private:
  bool started_ = false;
};

// Workers that exist (created and not yet destroyed). Lets a host that is
// about to exit, or a test, wait until the last worker has cleaned up.
int ActiveWorkers();

// The StoreSrvSoap operation that catalogue index `index` calls (0 to 24).
TStoreSrvOperation DispatchOperation(int index);
inline constexpr int DispatchCount = 25;
