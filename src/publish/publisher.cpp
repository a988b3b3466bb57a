/*
 * Runs vorblin-publish from its arguments to its exit status. The options are parsed first, then
 * the chosen sinks are started one after another on the calling thread, and only when all have
 * succeeded does each get a thread of its own. The calling thread then waits for a signal, sets
 * the shared stop flag and joins the threads.
 */
#include "publish/publisher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "publish/feeds.h"
#include "publish/options.h"
#include "publish/sinks.h"
#include "vorblin_version.h"

namespace vorblin::publish {

// Reads a file of up to 1 MiB whole. The result is n == 0, true only when the end was reached, so
// a read error or a longer file gives false and may leave part of it in text.
bool ReadSmallFile(const std::string& path, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n == 0;
}

int RunPublish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const ParseResult parsed = ParseOptions(args);
  if (!parsed.options) {
    err << "vorblin-publish: " << parsed.error << "\n";
    return kExitUsage;
  }
  const Options& options = *parsed.options;
  if (options.help) {
    out << PublishHelpText();
    return kExitOk;
  }
  if (options.version) {
    out << "vorblin-publish " << VORBLIN_VERSION << "\n";
    return kExitOk;
  }
  // Listing a folder takes read permission, and reaching the files in it takes execute permission.
  if (access(options.out.c_str(), R_OK | X_OK) != 0) {
    err << "vorblin-publish: --out '" << options.out << "': cannot be read\n";
    return kExitUsage;
  }

  // The signals that stop the run are taken by sigwait below; every thread
  // started from here on has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  // Must come before the first thread: threads inherit the mask, and sigwait needs the signals
  // blocked.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that closes its connection then causes a write error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  mosquitto_lib_init();
  int status = kExitOk;
  {
    // This block ends before the library cleanups, so the sinks are destroyed while curl and
    // mosquitto are still usable.
    std::optional<MqttSink> mqtt;
    std::optional<InfluxSink> influx;
    std::optional<NotifySink> notify;
    std::string error;
    if (options.mqtt) mqtt.emplace(options);
    if (!options.influx.empty()) influx.emplace(options);
    if (!options.notify.empty()) notify.emplace(options);
    // The first start that fails decides the exit status, and the sinks after it are not started.
    if (mqtt && (status = mqtt->start(error)) == kExitOk && influx) status = influx->start(error);
    if (!mqtt && influx) status = influx->start(error);
    if (status == kExitOk && notify) status = notify->start(error);
    if (status != kExitOk) {
      err << "vorblin-publish: " << error << "\n";
    } else {
      LogLine(std::string("publishing ") + options.out + " as " + options.host +
              (mqtt ? ", to MQTT " + options.mqtt->host + ":" + std::to_string(options.mqtt->port) : "") +
              (influx ? ", to InfluxDB" : "") + (notify ? ", notices" : ""));
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      if (mqtt) threads.emplace_back([&] { mqtt->run(stop); });
      if (influx) threads.emplace_back([&] { influx->run(stop); });
      if (notify) threads.emplace_back([&] { notify->run(stop); });
      int signal = 0;
      sigwait(&stopSignals, &signal);
      LogLine(std::string("stopping (") +
              (signal == SIGTERM  ? "SIGTERM"
               : signal == SIGINT ? "SIGINT"
                                  : "SIGHUP") +
              ")");
      stop = true;
      // The threads use the sinks and stop by reference, so they must end before either goes away.
      for (auto& t : threads) t.join();
    }
  }
  mosquitto_lib_cleanup();
  curl_global_cleanup();
  return status;
}

}  // namespace vorblin::publish
