/*
 * Shares connections, TLS sessions and DNS results between requests through one libcurl share
 * handle, with a mutex for each kind of data, and keeps the last TLS peer seen per host under a
 * separate lock.
 */
#include "service/ConnectionCache.h"

namespace qor {

ConnectionCache::ConnectionCache() : share_(curl_share_init()) {
  if (!share_) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionCache::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::Unlock);
  // Comes back to Lock and Unlock as self, so this object must keep its address.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
    curl_share_setopt(share_, CURLSHOPT_SHARE, data);
}

ConnectionCache::~ConnectionCache() {
  // Every request that used it has let go (each holds the cache while its
  // handle lives), so the share closes its connections here.
  if (share_) curl_share_cleanup(share_);
}

void ConnectionCache::KeepPeer(const std::string& host, const TlsPeerSeen& seen) {
  std::lock_guard lock(peersLock_);
  peers_[host] = seen;
}

// Returns a copy made under the lock; an unknown host gives a default TlsPeerSeen.
TlsPeerSeen ConnectionCache::PeerOf(const std::string& host) const {
  std::lock_guard lock(peersLock_);
  const auto found = peers_.find(host);
  return found == peers_.end() ? TlsPeerSeen{} : found->second;
}

void ConnectionCache::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // The kind of data picks the mutex; Unlock makes the same range test, so the calls stay paired.
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ConnectionCache*>(self)->locks_[data].lock();
}

void ConnectionCache::Unlock(CURL*, curl_lock_data data, void* self) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ConnectionCache*>(self)->locks_[data].unlock();
}

}  // namespace qor
