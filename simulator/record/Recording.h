#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/QorError.h"
#include "simulator/store/StoreOperations.h"

// Exchanges kept from a real service (--record) and served again (--replay).
//
// A recording is a folder:
//   recording.txt   "qor-recording 1", then one line per exchange, fields
//                   split by a tab: NUMBER FUNCTION STATUS MS CONTENT-TYPE
//                   (NUMBER six digits, MS the service's time to answer)
//   NUMBER.request.xml  the argument the function was called with (the XML
//                   the console fills), passwords masked
//   NUMBER.answer.xml   the reply body as the service sent it
// Files are the owner's only (0600, the folder 0700).
namespace storesim {

struct RecordedExchange {
  std::string number;  // "000003": where it came from, for messages
  std::string function;
  std::string argument;
  std::string answer;  // the reply body
  int status = 200;
  std::string contentType = "text/xml; charset=utf-8";
  double ms = 0;
};

class RecordingError final : public qor::QorError {
 public:
  using qor::QorError::QorError;
};

// Reads a recording folder; RecordingError with a message naming the file
// (and line) when it is not one or is damaged.
std::vector<RecordedExchange> ReadRecording(const std::string& folder);

// Writes exchanges into a folder as they happen, from any thread. A folder
// that holds a recording is added to; a new one is made; a folder holding
// other files is refused (RecordingError).
class RecordingWriter final {
 public:
  explicit RecordingWriter(std::string folder);
  // Masks the argument's passwords, then writes; false and `error` when the
  // files cannot be written (the exchange is still served).
  bool Add(RecordedExchange exchange, std::string& error);
  const std::string& Folder() const { return folder_; }
  std::size_t Count() const;

 private:
  std::string folder_;
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
};

// Every element whose name says it holds a password (password, passphrase,
// pin) with its text replaced by ********.
std::string MaskPasswords(std::string_view argument);
// The argument a SOAP request carries: the text of the Body's operation
// element's parameter element; empty when it is not such a request.
std::string ArgumentOfEnvelope(std::string_view envelope, std::string& function);

struct ReplaySettings {
  // Elements (by local name) whose values do not count when a request is
  // matched: they differ from run to run.
  std::vector<std::string> ignore{"token", "password"};
  enum class Timing { Recorded, None, Scaled } timing = Timing::None;
  double factor = 1;  // Scaled: the recorded time times this
  // The privacy rules a recording was masked by: a request is matched as
  // they rewrite it. Empty: as it comes.
  std::function<std::string(std::string_view)> mask;
};

// "recorded", "none" or "xN" (x0.5, x2); false when not one of them.
bool ReadReplayTiming(std::string_view text, ReplaySettings& settings);

// The recorded answers, found by function and request values.
class ReplayBook final {
 public:
  ReplayBook(std::vector<RecordedExchange> exchanges, ReplaySettings settings);
  struct Found {
    const RecordedExchange* exchange = nullptr;  // null: no match
    std::chrono::milliseconds delay{0};
    std::string miss;  // why not: the closest recorded request and what differs
  };
  // The answer to `function` called with `argument`. The same request
  // recorded several times is answered with its answers in turn.
  Found Find(std::string_view function, std::string_view argument) const;
  std::size_t Size() const { return exchanges_.size(); }

 private:
  struct Group {
    std::vector<std::size_t> members;
    std::unique_ptr<std::atomic<std::size_t>> next;
  };
  using Values = std::map<std::string, std::string>;
  Values ValuesOf(std::string_view argument, bool asked) const;
  static std::string KeyOf(std::string_view function, const Values& values);

  std::vector<RecordedExchange> exchanges_;
  std::vector<Values> values_;
  ReplaySettings settings_;
  std::map<std::string, Group, std::less<>> groups_;
};

}  // namespace storesim
