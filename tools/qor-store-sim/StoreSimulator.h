#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "DemoStore.h"

namespace storesim {

using LogSink = std::function<void(std::string_view line)>;

struct SimulatorOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  StoreSettings store;
  std::size_t maxBodyBytes = 16u * 1024u * 1024u;
  std::size_t threads = 16;
  // One line per request; empty: stderr.
  LogSink log;
  bool quiet = false;  // no request log at all
};

// The simulator as an embeddable object: Start binds and serves on a thread
// of its own, Stop (or the destructor) ends it.
class StoreSimulator final {
 public:
  explicit StoreSimulator(SimulatorOptions options);
  ~StoreSimulator();
  StoreSimulator(const StoreSimulator&) = delete;
  StoreSimulator& operator=(const StoreSimulator&) = delete;

  // Binds and starts serving; returns the bound port. Throws QorError when
  // the address cannot be bound.
  int Start();
  void Stop();
  int Port() const;
  const std::string& Host() const;

  DemoStore& Store();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "HOST:PORT" or "[V6HOST]:PORT"; false when malformed.
bool ParseListenAddress(std::string_view text, std::string& host, int& port);

}  // namespace storesim
