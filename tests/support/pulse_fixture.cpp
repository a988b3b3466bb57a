#include "support/pulse_fixture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace vorblin::test_support {

namespace {

// PortAudio probes every ALSA device at initialisation, which loads ALSA's
// plugins and unloads them again at termination. The A/52 encoder plugin
// (through the codec libraries it pulls in) leaves allocations behind when it
// is unloaded, which LeakSanitizer then reports from an unknown module. The
// plugin is kept loaded for the life of the test process, so its memory stays
// reachable; nothing changes for a build without sanitizers.
void keepLeakyAlsaPluginsLoaded() {
  void* alsa = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler");
  Dl_info info{};
  if (alsa == nullptr || dladdr(alsa, &info) == 0 || info.dli_fname == nullptr) return;
  const QString pluginDir = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath() + "/alsa-lib/";
  for (const char* plugin : {"libasound_module_pcm_a52.so"}) {
    const QString path = pluginDir + plugin;
    if (QFile::exists(path)) dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_NODELETE);
  }
}

QString describeStatus(int status) {
  if (status == 127) return "exit status 127 (program not found?)";
  if (status > 128) return QString("killed by signal %1").arg(status - 128);
  return QString("exit status %1").arg(status);
}

}  // namespace

pid_t PulseServer::spawn(const QString& program, const QStringList& arguments, const QString& logPath) {
  // Everything the child needs is prepared before the fork: after it, only
  // async-signal-safe calls.
  std::vector<QByteArray> strings{program.toLocal8Bit()};
  for (const auto& a : arguments) strings.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int log = ::open(QFile::encodeName(logPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) {
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The server and the players end with the test process, even when it crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log);
  ::close(null);
  return pid;
}

std::optional<int> PulseServer::wait(pid_t pid, int timeoutMs) {
  for (int waited = 0;; waited += 10) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;  // not our child (any more)
    if (waited >= timeoutMs) return std::nullopt;
    QThread::msleep(10);
  }
}

void PulseServer::end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait(pid, 5000)) {
    ::kill(pid, SIGKILL);
    wait(pid, 5000);
  }
}

PulseServer::~PulseServer() { stop(); }

QString PulseServer::runtimeDir() const { return dir_ ? dir_->path() : QString(); }

QString PulseServer::serverAddress() const { return "unix:" + runtimeDir() + "/native"; }

QString PulseServer::readLog(const QString& name) const {
  QFile file(runtimeDir() + "/" + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromLocal8Bit(file.readAll()).trimmed();
}

bool PulseServer::fail(const QString& why) {
  const QString log = readLog(kind_ == Kind::PipeWire ? "pipewire.log" : "pulseaudio.log");
  error_ = "cannot start a private PulseAudio server: " + why;
  if (!log.isEmpty()) error_ += "\nserver output:\n" + log;
  stop();
  return false;
}

void PulseServer::setVariable(const char* name, const QByteArray& value) {
  if (!savedVariables_.count(name))
    savedVariables_[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
  qputenv(name, value);
}

void PulseServer::restoreVariables() {
  for (const auto& [name, value] : savedVariables_) {
    if (value) qputenv(name.constData(), *value);
    else qunsetenv(name.constData());
  }
  savedVariables_.clear();
}

bool PulseServer::start(Kind kind) {
  if (running()) return true;
  error_.clear();
  kind_ = kind;
  keepLeakyAlsaPluginsLoaded();
  dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/vorblin-pulse-XXXXXX");
  if (!dir_->isValid()) return fail("no temporary directory: " + dir_->errorString());

  const QByteArray path = QFile::encodeName(dir_->path());
  setVariable("XDG_RUNTIME_DIR", path);
  setVariable("PULSE_RUNTIME_PATH", path);
  setVariable("HOME", path);  // the server's and the clients' cookie stay in here
  setVariable("PULSE_SERVER", serverAddress().toLocal8Bit());
  return launch();
}

void PulseServer::kill() {
  for (pid_t player : players_) end(player);
  players_.clear();
  if (daemon_ > 0) {
    if (kind_ == Kind::PipeWire) ::kill(-daemon_, SIGKILL);  // the bus and the three servers
    ::kill(daemon_, SIGKILL);
    wait(daemon_, 5000);
  }
  daemon_ = -1;
}

void PulseServer::freeze(bool frozen) {
  if (daemon_ > 0) ::kill(kind_ == Kind::PipeWire ? -daemon_ : daemon_, frozen ? SIGSTOP : SIGCONT);
}

bool PulseServer::restart() {
  if (!dir_) return start();
  kill();
  // A killed server leaves its pid file and socket behind; the new one
  // replaces them.
  return launch();
}

bool PulseServer::launch() {
  if (kind_ == Kind::PipeWire) return launchPipeWire();
  QStringList arguments = {"--daemonize=no",
                           "--system=false",
                           "--exit-idle-time=-1",
                           "--disallow-exit",
                           "--no-cpu-limit",
                           "--realtime=no",
                           "--high-priority=no",
                           "-n",
                           "--log-target=stderr",
                           "--log-level=error",
                           QString("--load=module-null-sink sink_name=%1").arg(kSinkName),
                           "--load=module-native-protocol-unix"};
  if (kind_ == Kind::PulseAudioSine)
    arguments << QString("--load=module-sine-source source_name=%1 rate=44100 frequency=1000").arg(kSineName);
  daemon_ = spawn("pulseaudio", arguments, runtimeDir() + "/pulseaudio.log");
  if (daemon_ < 0) return fail("cannot start a process");
  if (!waitUntilAnswering("pulseaudio.log")) return false;

  QString out;
  const QString source = kind_ == Kind::PulseAudioSine ? QString(kSineName) : QString(kSinkName) + ".monitor";
  if (!run("pactl", {"set-default-source", source}, &out)) return fail("pactl set-default-source failed: " + out);
  if (!run("pactl", {"get-default-source"}, &out) || out.trimmed() != source)
    return fail("the default source is not " + source + ": " + out);
  return true;
}

bool PulseServer::waitUntilAnswering(const QString& logName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (const auto status = wait(daemon_, 0)) {
      daemon_ = -1;
      return fail(logName + ": the server ended: " + describeStatus(*status));
    }
    if (run("pactl", {"info"}, nullptr, 3000)) return true;
    QThread::msleep(100);
  }
  return fail("the server did not answer pactl within 10 s");
}

bool PulseServer::launchPipeWire() {
  // setsid makes the bus, the three servers and their helpers one process
  // group under the pid we keep, so that kill() ends them all at once.
  const QString script = "pipewire & wireplumber & pipewire-pulse & wait";
  daemon_ = spawn("setsid", {"dbus-run-session", "--", "sh", "-c", script}, runtimeDir() + "/pipewire.log");
  if (daemon_ < 0) return fail("cannot start a process");
  if (!waitUntilAnswering("pipewire.log")) return false;
  QString out;
  // WirePlumber may still be setting up its own default when the service
  // answers (on a busy machine for many seconds): ask until the default is
  // ours, for up to 30 s.
  const QString source = QString(kSinkName) + ".monitor";
  if (!run("pactl", {"load-module", "module-null-sink", QString("sink_name=%1").arg(kSinkName)}, &out))
    return fail("pactl load-module module-null-sink failed: " + out);
  for (int attempt = 0; attempt < 300; ++attempt) {
    run("pactl", {"set-default-source", source}, &out);
    if (run("pactl", {"get-default-source"}, &out) && out.trimmed() == source) return true;
    QThread::msleep(100);
  }
  return fail("the default source is not " + source + ": " + out);
}

void PulseServer::stop() {
  freeze(false);  // a stopped server could not take the signal to end
  if (kind_ == Kind::PipeWire) {
    kill();
  } else {
    for (pid_t player : players_) end(player);
    players_.clear();
    end(daemon_);
    daemon_ = -1;
  }
  restoreVariables();
  dir_.reset();
}

bool PulseServer::run(const QString& program, const QStringList& arguments, QString* output, int timeoutMs) {
  if (!dir_) return false;
  const QString logName = QString("run-%1.log").arg(runs_++);
  const pid_t pid = spawn(program, arguments, runtimeDir() + "/" + logName);
  if (pid < 0) return false;
  const auto status = wait(pid, timeoutMs);
  if (!status) end(pid);
  const QString log = readLog(logName);
  QFile::remove(runtimeDir() + "/" + logName);
  if (output) *output = status ? log : program + " did not finish in time";
  if (status && *status != 0 && output && output->isEmpty()) *output = describeStatus(*status);
  return status && *status == 0;
}

bool PulseServer::makeTone(const QString& path, double hz, int rate, double seconds, double volume) {
  QString out;
  const bool ok = run("sox",
                      {"-n", "-r", QString::number(rate), "-c", "1", "-b", "16", path, "synth",
                       QString::number(seconds), "sine", QString::number(hz), "vol", QString::number(volume)},
                      &out);
  if (!ok) error_ = "sox failed: " + out;
  return ok;
}

bool PulseServer::play(const QString& path, int latencyMs) {
  if (!running()) return false;
  QStringList arguments = {"--device=" + QString(kSinkName), path};
  if (latencyMs > 0) arguments << QString("--latency-msec=%1").arg(latencyMs);
  const pid_t pid = spawn("paplay", arguments, runtimeDir() + QString("/paplay-%1.log").arg(players_.size()));
  if (pid < 0) {
    error_ = "cannot start paplay";
    return false;
  }
  // An early end means it could not play (not found, no server, bad file).
  if (const auto status = wait(pid, 200)) {
    error_ = "paplay ended: " + describeStatus(*status) + " " + readLog(QString("paplay-%1.log").arg(players_.size()));
    return false;
  }
  players_.push_back(pid);
  return true;
}

}  // namespace vorblin::test_support

// ThreadSanitizer: PulseAudio's client library (reached through ALSA's pulse
// plugin) hands memory and locks between its own threads and PortAudio's
// through lock-free queues built from atomic operations in uninstrumented
// code, so ThreadSanitizer sees allocations on one thread and uses on another
// with no ordering between them. Every frame of those reports lies in
// libpulse; none of our code is ever called from it. Linked into every test
// that uses the fixture.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse.so\n"
         "race:libpulsecommon\n";
}
