/*
 * Turns the command line into a checked Options value and loads the access token from its file.
 * ParseOptions reads the arguments from left to right, hands address and number values to the two
 * helpers, and checks rules between options only after the last argument. Errors are returned as
 * text, not thrown: a ParseResult without options carries the reason. The number helpers test
 * length and digits before converting, so that std::stoul cannot throw.
 */
#include "web/options.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vorblin::web {

namespace {

// Splits ADDR:PORT or [IPV6]:PORT and checks both halves. Host and port are stored only once both
// are valid. For "[::1]:8470" the bracket closes at index 4, so the host is "::1" and the port
// text starts at index 6.
bool parseListen(const std::string& text, Options& o, std::string& error) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "--listen: expected [IPV6]:PORT, got '" + text + "'";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    o.ipv6 = true;
  } else {
    // The last colon splits, so an IPv6 address without brackets gives a host with colons in it,
    // which inet_pton then refuses as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "--listen: expected ADDR:PORT, got '" + text + "'";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    o.ipv6 = false;
  }
  // Sixteen bytes hold an IPv6 address, the larger of the two; the bytes themselves are not used,
  // only whether the text parses.
  unsigned char buffer[16];
  if (inet_pton(o.ipv6 ? AF_INET6 : AF_INET, host.c_str(), buffer) != 1) {
    error = "--listen: '" + host + "' is not an IP address";
    return false;
  }
  // The order matters: at most five digits reach std::stoul, so it can neither throw nor overflow.
  // 70000 passes the digit tests and fails the last one; 0 is accepted.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
      std::stoul(port) > 65535) {
    error = "--listen: '" + port + "' is not a port number";
    return false;
  }
  o.host = host;
  o.port = static_cast<std::uint16_t>(std::stoul(port));
  return true;
}

// Accepts low to high inclusive and leaves value untouched on error. As in parseListen, the length
// and digit tests must stay in front of the conversions.
bool parseCount(const std::string& name, const std::string& text, unsigned low, unsigned high, unsigned& value,
                std::string& error) {
  if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), ::isdigit) || std::stoul(text) < low ||
      std::stoul(text) > high) {
    error = name + ": expected a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ", got '" +
            text + "'";
    return false;
  }
  value = static_cast<unsigned>(std::stoul(text));
  return true;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  Options o;
  ParseResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i], value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      // The first '=' splits, so a value may hold more of them: "--out=a=b" gives the value "a=b".
      const auto eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    // Fetches the option's value, either from behind the '=' or from the following argument. In
    // the second case it moves i on, so that the loop does not read the value as an option.
    auto next = [&](std::string& into) {
      if (inlineValue) {
        into = value;
        return true;
      }
      if (i + 1 >= args.size()) {
        result.error = arg + " needs a value";
        return false;
      }
      into = args[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--out") {
      if (!next(o.out)) return result;
    } else if (arg == "--listen") {
      if (!next(v) || !parseListen(v, o, result.error)) return result;
    } else if (arg == "--token-file") {
      if (!next(o.tokenFile)) return result;
    } else if (arg == "--no-auth") {
      o.noAuth = true;
    } else if (arg == "--tls-cert") {
      if (!next(o.tlsCert)) return result;
    } else if (arg == "--tls-key") {
      if (!next(o.tlsKey)) return result;
    } else if (arg == "--max-connections") {
      if (!next(v) || !parseCount(arg, v, 4, 10000, o.maxConnections, result.error)) return result;
    } else if (arg == "--idle-timeout") {
      if (!next(v) || !parseCount(arg, v, 1, 3600, o.idleSeconds, result.error)) return result;
    } else {
      result.error = "unknown option '" + args[i] + "' (see --help)";
      return result;
    }
  }
  // Help and version win over the rules below, so they work without --out.
  if (o.help || o.version) {
    result.options = o;
    return result;
  }
  if (o.out.empty()) {
    result.error = "--out DIR is needed: the folder the monitors write";
    return result;
  }
  if (!o.tokenFile.empty() && o.noAuth) {
    result.error = "--token-file and --no-auth exclude each other";
    return result;
  }
  // Exactly one of the two being empty is the error; both or neither is fine.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    result.error = "--tls-cert and --tls-key go together";
    return result;
  }
  if (!IsLoopback(o) && o.tokenFile.empty() && !o.noAuth) {
    result.error =
        "listening on " + o.host + " needs --token-file FILE (or --no-auth, which lets anyone on the network in)";
    return result;
  }
  result.options = o;
  return result;
}

bool IsLoopback(const Options& o) { return o.ipv6 ? o.host == "::1" : o.host == "127.0.0.1"; }

TokenResult ReadToken(const std::string& path) {
  TokenResult r;
  std::ifstream in(path);
  if (!in) {
    r.error = "cannot read the token file " + path;
    return r;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string t = text.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
  if (t.size() > 4096) {
    r.error = "the token in " + path + " is too long (at most 4096 characters)";
    return r;
  }
  // Runs after the trimming, so a line break still found here is inside the text. Bytes of
  // non-ASCII characters fail too, whether char is signed or not.
  if (!std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
    r.error = "the token in " + path + " must be one line of printable characters without spaces";
    return r;
  }
  // An empty file passes the character test and ends here. 31 characters are refused, 32 are
  // accepted.
  if (t.size() < 32) {
    r.error = "the token in " + path +
              " is too short: at least 32 characters (128 bits as hex), e.g. from "
              "'openssl rand -hex 32'";
    return r;
  }
  r.token = t;
  return r;
}

// The defaults named in this text are typed by hand and must be changed together with those in
// Options.
std::string HelpText() {
  return R"(Usage: vorblin-web --out DIR [options]

Serves what the vorblin-monitor processes write under DIR (one folder per
colony) to web browsers: an overview, each colony's live spectrogram, band
levels, timelines, events and recordings, a JSON API under /api/ and
Prometheus metrics at /metrics. Read-only.

  --out DIR             the monitors' folder (their --out)
  --listen ADDR:PORT    address and port (default 127.0.0.1:8470; [::1]:8470 for IPv6;
                        port 0: any free port, the log says which)
  --token-file FILE     needed for any address but 127.0.0.1 and ::1: a secret of at
                        least 32 characters; browsers log in once at /login, scripts
                        send "Authorization: Bearer TOKEN"
  --no-auth             serve another address without a token (logged at every start)
  --tls-cert FILE       HTTPS with this certificate (PEM) ...
  --tls-key FILE        ... and this key (PEM)
  --max-connections N   connections at a time (default 100)
  --idle-timeout S      drop a connection idle for S seconds (default 20)
  --help, --version

See vorblin-web(1).
)";
}

}  // namespace vorblin::web
