#pragma once
// The command line of vorblin-publish and its configuration file.
//
// A configuration file holds the same options as the command line, one per
// line ("--mqtt mqtt://broker:1883", "mqtt mqtt://broker:1883" or
// "mqtt = mqtt://broker:1883"); blank lines and lines starting with '#' are
// ignored. Options after --config override or add to those of the file. A
// configuration file and the password and token files must not be readable
// or writable by others.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorblin::publish {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;       // publishing could not go on
inline constexpr int kExitUsage = 2;        // bad options, files or credentials: starting again will not help
inline constexpr int kExitUnreachable = 3;  // a destination could not be reached at start

struct MqttUrl {
  bool tls = false;
  std::string host;
  int port = 1883;
};

struct Options {
  std::string out = "/var/lib/vorblin";  // --out: the monitors' folder
  std::string state = "/var/lib/vorblin-publish";
  std::string host;    // --host: defaults to the machine's name
  std::string prefix;  // --prefix: defaults to vorblin/HOST

  std::optional<MqttUrl> mqtt;
  std::string mqttUser;
  std::string mqttPassword;  // read from --mqtt-password-file
  std::string caFile;        // --ca-file: certificates that sign the servers' ones
  bool haDiscovery = false;
  std::string haPrefix = "homeassistant";

  std::string influx;  // the whole write URL
  bool influxV2 = false;
  std::string influxUser;
  std::string influxPassword;
  std::string influxToken;
  int batch = 5000;  // lines per InfluxDB request

  std::string notify;              // notification URL
  std::set<std::string> notifyOn;  // event names
  std::int64_t noRowsMs = 0;       // no-rows=DURATION; 0: not wanted
  bool notifyJson = false;         // --notify-format json

  bool help = false;
  bool version = false;
};

struct ParseResult {
  std::optional<Options> options;
  std::string error;
};

// Parses the arguments (without the program name); reads --config files and
// the password and token files.
ParseResult ParseOptions(const std::vector<std::string>& args);

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (1883 and 8883 by default).
std::optional<MqttUrl> ParseMqttUrl(const std::string& text);

// Why a file holding secrets may not be used ("readable by others"), or
// empty when it may.
std::string SecretFileProblem(const std::string& path);

std::string PublishHelpText();

}  // namespace vorblin::publish
