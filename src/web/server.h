#pragma once
// vorblin-web's HTTP server (GNU libmicrohttpd): a thread per connection,
// limits on connections, request header size and idle time, optional TLS.
//
// Routes, all GET or HEAD (a POST only to /login):
//   /                                   overview page
//   /colony/LABEL                       a colony's page
//   /login                              the token form (when a token is set)
//   /static/NAME                        the pages' style sheet, scripts, icon
//   /api/colonies                       [{colony, state, ...}]
//   /api/colonies/LABEL/status          status.json with "shown_state"
//   /api/colonies/LABEL/bands?from=&to=&points=
//   /api/colonies/LABEL/events?date=
//   /api/colonies/LABEL/segments?date=
//   /api/colonies/LABEL/dates
//   /api/colonies/LABEL/timeline?date=  the day's timeline PNG
//   /api/colonies/LABEL/live            Server-Sent Events (src/web/live.h)
//   /files/LABEL/DATE/NAME              a segment (byte ranges; ?download=1 to save)
//   /metrics                            Prometheus text format

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/options.h"

namespace vorblin::web {

class Server {
 public:
  using Log = std::function<void(const std::string&)>;
  Server(Options options, std::string token, std::string tlsCert, std::string tlsKey, Log log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening; false (and logged) when it cannot.
  bool start();
  // The port listened on (the chosen one when --listen asked for port 0).
  std::uint16_t port() const;
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorblin::web
