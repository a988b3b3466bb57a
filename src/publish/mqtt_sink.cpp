// MQTT through libmosquitto, QoS 1: band rows to PREFIX/COLONY/bands, events
// to PREFIX/COLONY/events, the status (retained) to PREFIX/COLONY/status,
// PREFIX/availability "online" (retained) with the last will "offline".
//
// A stream's cursor advances only over rows whose PUBACK came, in order. A
// message still unacknowledged when the connection breaks stays in
// libmosquitto's queue and is sent again, with the same message id and the
// DUP flag, after the reconnect; the publisher itself never publishes a row
// twice while it runs. After a restart of the publisher the rows after the
// saved cursor are sent again (at most the unacknowledged window and the last
// second's acknowledgements): MQTT at QoS 1 is "at least once".
#include <mosquitto.h>
#include <sys/stat.h>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "publish/feeds.h"
#include "publish/messages.h"
#include "publish/sinks.h"
#include "vorblin_version.h"

namespace vorblin::publish {

namespace {

constexpr int kQos = 1;
constexpr int kInflight = 100;         // unacknowledged messages the broker is offered at once
constexpr std::size_t kWindow = 1000;  // messages handed to libmosquitto and not yet acknowledged

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string connackText(int rc) {
  switch (rc) {
    case 1:
      return "the broker refused the protocol version";
    case 2:
      return "the broker refused the client id";
    case 3:
      return "the broker is unavailable";
    case 4:
      return "the broker refused the user name or password";
    case 5:
      return "the broker refused the user name or password (not authorised)";
    default:
      return "the broker refused the connection (" + std::string(mosquitto_connack_string(rc)) + ")";
  }
}

}  // namespace

struct MqttSink::Impl {
  struct Pending {
    int mid;
    Stream* stream;
    Cursor after;
    bool acked = false;
  };
  struct ColonyState {
    std::int64_t statusMtime = -1;
    bool running = false;
    std::string bandsFile;           // the newest bands file whose header was announced
    std::vector<std::string> bands;  // the announced bands
  };

  const Options& options;
  Feeds feeds;
  mosquitto* m = nullptr;
  bool connected = false;
  bool justConnected = false;
  int connackRc = -1;  // -1: no answer yet
  std::deque<Pending> pending;
  std::map<int, Pending*> byMid;
  std::map<std::string, ColonyState> colonies;
  std::uint64_t sent = 0, refused = 0;
  std::string lastError;

  explicit Impl(const Options& o) : options(o), feeds(o, "mqtt", false) {}
  ~Impl() {
    if (m) mosquitto_destroy(m);
  }

  static void onConnect(mosquitto*, void* self, int rc) {
    auto* impl = static_cast<Impl*>(self);
    impl->connackRc = rc;
    impl->connected = rc == 0;
    impl->justConnected = rc == 0;  // announce() runs outside the callback
  }
  static void onDisconnect(mosquitto*, void* self, int) { static_cast<Impl*>(self)->connected = false; }
  static void onPublish(mosquitto*, void* self, int mid) { static_cast<Impl*>(self)->acknowledged(mid); }

  bool create(std::string& error) {
    const std::string id = "vorblin-publish-" + options.host;
    m = mosquitto_new(id.c_str(), true, this);
    if (!m) {
      error = "mqtt: libmosquitto could not start";
      return false;
    }
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(m, kInflight);
    mosquitto_connect_callback_set(m, onConnect);
    mosquitto_disconnect_callback_set(m, onDisconnect);
    mosquitto_publish_callback_set(m, onPublish);
    if (!options.mqttUser.empty())
      mosquitto_username_pw_set(m, options.mqttUser.c_str(),
                                options.mqttPassword.empty() ? nullptr : options.mqttPassword.c_str());
    if (options.mqtt->tls) {
      const int rc = options.caFile.empty()
                         ? mosquitto_tls_set(m, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                         : mosquitto_tls_set(m, options.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        error = "mqtt: TLS: " + std::string(mosquitto_strerror(rc));
        return false;
      }
    }
    const std::string will = options.prefix + "/availability";
    mosquitto_will_set(m, will.c_str(), 7, "offline", kQos, true);
    return true;
  }

  // After every connect: the availability, the discovery and the status
  // again, since a restarted broker may have lost its retained messages.
  void announce() {
    const std::string topic = options.prefix + "/availability";
    mosquitto_publish(m, nullptr, topic.c_str(), 6, "online", kQos, true);
    for (auto& [label, state] : colonies) {
      state.statusMtime = -1;
      state.bandsFile.clear();
    }
  }

  void acknowledged(int mid) {
    const auto it = byMid.find(mid);
    if (it == byMid.end()) return;  // availability, status, discovery
    it->second->acked = true;
    byMid.erase(it);
    ++sent;
    while (!pending.empty() && pending.front().acked) {
      feeds.acked(*pending.front().stream, pending.front().after);
      pending.pop_front();
    }
  }

  bool publishRow(Stream& s, const std::string& topic, const std::string& payload) {
    int mid = 0;
    const int rc =
        mosquitto_publish(m, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      lastError = mosquitto_strerror(rc);
      return false;
    }
    pending.push_back({mid, &s, s.reader->position()});
    byMid[mid] = &pending.back();
    return true;
  }

  void publishRetained(const std::string& topic, const std::string& payload) {
    mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos, true);
  }

  // Seconds per band row, from the monitor's status file.
  std::optional<double> interval(const ColonyFeed& c) {
    std::string text;
    if (!ReadSmallFile(c.dir + "/status.json", text)) return std::nullopt;
    const QJsonValue v = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object().value("interval");
    if (!v.isDouble() || !(v.toDouble() > 0)) return std::nullopt;
    return v.toDouble();
  }

  // Status and discovery of every colony, when they changed.
  void publishStates() {
    for (auto& c : feeds.colonies()) {
      ColonyState& state = colonies[c->label];
      struct stat st {};
      const std::string path = c->dir + "/status.json";
      if (stat(path.c_str(), &st) == 0) {
        const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        std::string text;
        bool running = false;
        if (ReadSmallFile(path, text)) {
          if (const auto payload = StatusPayload(text, nowMs(), &running);
              payload && (mtime != state.statusMtime || running != state.running)) {
            publishRetained(options.prefix + "/" + c->label + "/status", *payload);
            state.statusMtime = mtime;
            state.running = running;
          }
        }
      }
      if (!options.haDiscovery) continue;
      const auto files = DatedFiles(c->dir, "bands");
      if (files.empty() || files.back() == state.bandsFile) continue;
      RowStream head(c->dir, "bands");
      head.seek(Cursor{files.back()});
      Row row;
      std::vector<std::string> bands;
      if (head.next(row) && row.header) bands = BandNames(*row.header);
      if (bands.empty()) continue;  // no row yet: announce with the first one
      state.bandsFile = files.back();
      if (bands == state.bands && state.statusMtime != -1) continue;
      for (const auto& d :
           HaDiscovery(options.haPrefix, options.prefix, options.host, c->label, bands, VORBLIN_VERSION))
        publishRetained(d.topic, d.payload);
      state.bands = bands;
    }
  }

  // Hands rows to libmosquitto; true when it found any.
  bool feed() {
    std::optional<double> every;
    Row row;
    bool found = false;
    for (auto& c : feeds.colonies()) {
      bool haveInterval = false;
      for (Stream* s : {&c->bands, &c->events}) {
        while (pending.size() < kWindow && s->reader->next(row)) {
          found = true;
          std::optional<std::string> payload;
          if (s == &c->bands) {
            if (!haveInterval) {
              every = interval(*c);
              haveInterval = true;
            }
            payload = BandsJson(row, every);
          } else {
            payload = EventJson(row);
          }
          if (!payload) {
            ++refused;
            LogLine("mqtt: " + s->key + " row of " + row.file + " has no usable values, skipped");
            pending.push_back({0, s, s->reader->position(), true});
            continue;
          }
          const std::string topic = options.prefix + "/" + c->label + (s == &c->bands ? "/bands" : "/events");
          if (!publishRow(*s, topic, *payload)) {
            // Not queued: read it again, after the rows that are.
            const auto last =
                std::find_if(pending.rbegin(), pending.rend(), [&](const Pending& p) { return p.stream == s; });
            s->reader->seek(last != pending.rend() ? last->after : s->acked);
            return found;
          }
        }
      }
    }
    while (!pending.empty() && pending.front().acked) {
      feeds.acked(*pending.front().stream, pending.front().after);
      pending.pop_front();
    }
    return found;
  }

  // Connects and waits for the broker's answer.
  int connect(std::string& error, int seconds) {
    connackRc = -1;
    const int rc = mosquitto_connect(m, options.mqtt->host.c_str(), options.mqtt->port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "mqtt: cannot connect to " + options.mqtt->host + ":" + std::to_string(options.mqtt->port) + ": " +
              (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc)));
      return kExitUnreachable;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (connackRc < 0 && std::chrono::steady_clock::now() < until) {
      const int loop = mosquitto_loop(m, 100, 1);
      if (loop != MOSQ_ERR_SUCCESS && connackRc < 0) {
        error = "mqtt: " + options.mqtt->host + ":" + std::to_string(options.mqtt->port) + ": " +
                (loop == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(loop))) +
                (options.mqtt->tls ? " (is it a TLS port, and does --ca-file sign its certificate?)" : "");
        return kExitUnreachable;
      }
    }
    if (connackRc < 0) {
      error = "mqtt: no answer from " + options.mqtt->host + ":" + std::to_string(options.mqtt->port);
      return kExitUnreachable;
    }
    if (connackRc != 0) {
      error = "mqtt: " + connackText(connackRc);
      return connackRc == 4 || connackRc == 5 ? kExitUsage : kExitUnreachable;
    }
    return kExitOk;
  }

  void run(const std::atomic<bool>& stop) {
    int failures = 0;
    auto retryAt = std::chrono::steady_clock::now();
    auto statesAt = retryAt;
    auto fedAt = retryAt;
    bool busy = false;  // the last look at the files found rows: look again at once
    while (!stop) {
      const auto now = std::chrono::steady_clock::now();
      if (!connected) {
        if (now < retryAt) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        connackRc = -1;
        const int rc = mosquitto_reconnect(m);
        int loop = rc;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rc == MOSQ_ERR_SUCCESS && connackRc < 0 && !stop && std::chrono::steady_clock::now() < until) {
          loop = mosquitto_loop(m, 100, 1);
          if (loop != MOSQ_ERR_SUCCESS) break;
        }
        if (!connected) {
          ++failures;
          const int wait = BackoffSeconds(failures);
          if (failures == 1 || wait == 60)
            LogLine("mqtt: broker away (" +
                    (connackRc > 0
                         ? connackText(connackRc)
                         : std::string(loop == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(loop))) +
                    "); trying again in " + std::to_string(wait) + " s");
          retryAt = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
          feeds.flush(true);
          continue;
        }
        LogLine("mqtt: connected again");
        failures = 0;
      }
      feeds.rescan();
      if (justConnected) {
        justConnected = false;
        announce();
      }
      if (now >= statesAt) {
        publishStates();
        statesAt = now + std::chrono::seconds(1);
      }
      if (busy || now - fedAt >= std::chrono::milliseconds(100)) {
        busy = feed();
        fedAt = now;
      }
      // Waits for the network: not at all while rows wait and the window has
      // room, briefly while acknowledgements are due.
      const int timeout = busy && pending.size() < kWindow ? 0 : pending.empty() ? 100 : 10;
      const int rc = mosquitto_loop(m, timeout, 1);
      if (rc != MOSQ_ERR_SUCCESS && connected) connected = false;
      if (!connected) {
        failures = 1;
        LogLine("mqtt: connection lost (" + std::string(mosquitto_strerror(rc)) + "); trying again in 1 s");
        retryAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
      feeds.flush(true);
    }
    if (connected) {
      const std::string topic = options.prefix + "/availability";
      mosquitto_publish(m, nullptr, topic.c_str(), 7, "offline", kQos, true);
      // Let what is on its way be acknowledged, for a moment.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (connected && mosquitto_want_write(m) && std::chrono::steady_clock::now() < until) mosquitto_loop(m, 50, 1);
      for (int i = 0; i < 10 && connected && !byMid.empty(); ++i) mosquitto_loop(m, 50, 1);
      mosquitto_disconnect(m);
      mosquitto_loop(m, 50, 1);
    }
    feeds.flush();
    LogLine("mqtt: " + std::to_string(sent) + " messages acknowledged, " + std::to_string(refused) + " skipped");
  }
};

MqttSink::MqttSink(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
MqttSink::~MqttSink() = default;

int MqttSink::start(std::string& error) {
  if (!impl_->feeds.open(error)) {
    error = "--state: " + error;
    return kExitUsage;
  }
  if (!impl_->create(error)) return kExitUsage;
  return impl_->connect(error, 10);
}

void MqttSink::run(const std::atomic<bool>& stop) { impl_->run(stop); }

}  // namespace vorblin::publish
