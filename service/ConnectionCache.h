#pragma once

#include <curl/curl.h>

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "service/TlsPeer.h"

namespace qor {

// Connections, TLS sessions and names looked up, kept from one request to
// the next of one caller: a scenario's user makes its steps over one
// connection per host, as a browser or newman would, and over TLS one full
// handshake. Each request runs on a worker thread of its own; libcurl asks
// for the locks below around every use. A request given none (the
// console's) opens a connection of its own and closes it at its end.
class ConnectionCache final {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // For CURLOPT_SHARE; null when libcurl could not make one (requests then
  // connect each time, as without a cache).
  CURLSH* Share() const { return share_; }

  // What the handshake of `host`'s connection showed, for the records of the
  // requests that reuse it (they make no handshake of their own).
  void KeepPeer(const std::string& host, const TlsPeerSeen& seen);
  TlsPeerSeen PeerOf(const std::string& host) const;

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  mutable std::mutex peersLock_;
  std::map<std::string, TlsPeerSeen> peers_;
};

}  // namespace qor
