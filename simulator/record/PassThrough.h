#pragma once

#include <chrono>
#include <string>

#include "simulator/server/HttpRequest.h"

// A call handed on to the real service (--record): the request's body and
// the headers that matter to it, the answer as it came.
namespace storesim {

struct PassThroughSettings {
  std::string url;  // the real service's
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{120'000};  // the whole exchange
  std::size_t maxAnswerBytes = 1ull << 30;
};

struct Forwarded {
  int status = 0;  // 0: no answer; `error` says why
  std::string contentType, body, error;
  double ms = 0;
};

Forwarded Forward(const PassThroughSettings& settings, const http::Request& request);

}  // namespace storesim
