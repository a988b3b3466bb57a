/*
 * Sends a POST over one reused libcurl handle and reports either an HTTP status or a transport
 * error. Each call to post sets its options afresh, collect gathers the start of the answer while
 * the transfer runs, and the caller judges the status. OneLine makes such an answer fit for a log
 * line.
 */
#include "publish/http.h"

#include <curl/curl.h>

namespace vorblin::publish {

namespace {

// Returns the full chunk size even when it keeps less, because libcurl aborts the transfer on a
// short count. With 4000 bytes held, a 500-byte chunk adds 96 and still returns 500.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() < 4096) body->append(data, std::min(n, 4096 - body->size()));
  return n;
}

}  // namespace

Http::Http() : curl_(curl_easy_init()) {}

Http::~Http() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpResult Http::post(const std::string& url, const std::string& body, const std::vector<std::string>& headers,
                      const std::string& user, const std::string& password, const std::string& caFile,
                      long timeoutSeconds) {
  HttpResult result;
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) {
    result.error = "libcurl could not start";
    return result;
  }
  // Drops the previous call's options, including credentials and pointers to its locals, but keeps
  // open connections for reuse.
  curl_easy_reset(c);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // An empty value removes the header, so larger bodies do not wait for a "100 Continue" answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  const CURLcode code = curl_easy_perform(c);
  // An answer such as 500 also lands here; only a failed transfer leaves status at 0.
  if (code == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    result.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  }
  curl_slist_free_all(list);
  return result;
}

std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (out.size() >= 200) {
      out += "...";
      break;
    }
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace vorblin::publish
