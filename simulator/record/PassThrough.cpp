#include "simulator/record/PassThrough.h"

#include <curl/curl.h>

#include <memory>

#include "common/Handles.h"

namespace storesim {

namespace {

struct Sink {
  std::string* body;
  std::size_t most;
  bool tooBig = false;
};

std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink.body->size() + n > sink.most) {
    sink.tooBig = true;
    return 0;
  }
  sink.body->append(data, n);
  return n;
}


}  // namespace

Forwarded Forward(const PassThroughSettings& settings, const http::Request& request) {
  Forwarded out;
  qor::CurlEasyPtr easy(curl_easy_init());
  if (!easy) {
    out.error = "no HTTP client";
    return out;
  }
  std::string url = settings.url;
  if (request.method != "POST" && !request.query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + request.query;
  char error[CURL_ERROR_SIZE] = {};
  qor::CurlSlistPtr headers;
  // The headers the service reads; the rest are the connection's own.
  for (const char* name : {"Content-Type", "SOAPAction", "Authorization", "Cookie", "Accept", "User-Agent"})
    if (const std::string* value = request.Header(name)) {
      const std::string line = std::string(name) + ": " + *value;
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
  // No "Expect: 100-continue" round for a big body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  Sink sink{&out.body, settings.maxAnswerBytes};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }
  const CURLcode code = curl_easy_perform(c);
  curl_off_t total = 0;
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total);
  out.ms = static_cast<double>(total) / 1000.0;
  if (code != CURLE_OK) {
    out.error = sink.tooBig ? "the answer is larger than " + std::to_string(settings.maxAnswerBytes) + " bytes"
                            : std::string(error[0] ? error : curl_easy_strerror(code));
    out.body.clear();
    return out;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  out.contentType = type ? type : "";
  return out;
}

}  // namespace storesim
