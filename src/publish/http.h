#pragma once
// One HTTP POST through libcurl (easy interface, one handle per thread).

#include <string>
#include <vector>

namespace vorblin::publish {

struct HttpResult {
  long status = 0;   // 0: no answer (error says why)
  std::string body;  // the answer's first 4 KiB
  std::string error;
  bool ok() const { return status >= 200 && status < 300; }
  bool rowRefused() const { return status == 400 || status == 413 || status == 422; }
};

class Http {
 public:
  Http();
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;
  // `headers` as "Name: value"; user and password for basic authentication
  // when the user is not empty; caFile for https when not empty.
  HttpResult post(const std::string& url, const std::string& body, const std::vector<std::string>& headers,
                  const std::string& user, const std::string& password, const std::string& caFile,
                  long timeoutSeconds = 30);

 private:
  void* curl_;
};

// The answer's text on one line, at most 200 characters.
std::string OneLine(const std::string& text);

}  // namespace vorblin::publish
