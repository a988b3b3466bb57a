#pragma once
// vorblin-web's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorblin::web {

inline constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

struct Options {
  std::string out;
  std::string host = "127.0.0.1";  // as given, without brackets
  std::uint16_t port = 8470;
  bool ipv6 = false;
  std::string tokenFile;
  bool noAuth = false;
  std::string tlsCert, tlsKey;
  unsigned maxConnections = 100;
  unsigned idleSeconds = 20;
  bool help = false, version = false;
};

struct ParseResult {
  std::optional<Options> options;
  std::string error;
};

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string HelpText();

// Only these addresses are served without a token: 127.0.0.1 and ::1.
bool IsLoopback(const Options& options);

// The token in the file: trimmed; an error text when it is too short (fewer
// than 32 characters, that is 128 bits as hex) or holds spaces or control
// characters.
struct TokenResult {
  std::string token, error;
};
TokenResult ReadToken(const std::string& path);

}  // namespace vorblin::web
