#include "support/pulse_fixture.h"

#include <dlfcn.h>
#include <sys/prctl.h>

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <csignal>

namespace vorblin::testing {

namespace {

// The server and the players end with the test process, even when it crashes.
void dieWithParent() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }

std::unique_ptr<QProcess> newChild() {
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
  process->setProcessChannelMode(QProcess::MergedChannels);
  process->setChildProcessModifier(dieWithParent);
  return process;
}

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
    const QByteArray path = QFile::encodeName(pluginDir + plugin);
    if (QFile::exists(pluginDir + plugin)) dlopen(path.constData(), RTLD_NOW | RTLD_NODELETE);
  }
}

void end(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(5000);
  }
}

}  // namespace

PulseServer::~PulseServer() { stop(); }

QString PulseServer::runtimeDir() const { return dir_ ? dir_->path() : QString(); }

QString PulseServer::serverAddress() const { return "unix:" + runtimeDir() + "/native"; }

bool PulseServer::fail(const QString& why) {
  QString log;
  if (daemon_) log = QString::fromLocal8Bit(daemon_->readAll()).trimmed();
  error_ = "cannot start a private PulseAudio server: " + why;
  if (!log.isEmpty()) error_ += "\nserver output:\n" + log;
  stop();
  return false;
}

void PulseServer::setVariable(const char* name, const QByteArray& value) {
  if (!savedVariables_.count(name))
    savedVariables_[name] =
        qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
  qputenv(name, value);
}

void PulseServer::restoreVariables() {
  for (const auto& [name, value] : savedVariables_) {
    if (value)
      qputenv(name.constData(), *value);
    else
      qunsetenv(name.constData());
  }
  savedVariables_.clear();
}

bool PulseServer::start() {
  if (running()) return true;
  error_.clear();
  keepLeakyAlsaPluginsLoaded();
  dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/vorblin-pulse-XXXXXX");
  if (!dir_->isValid()) return fail("no temporary directory: " + dir_->errorString());

  const QByteArray path = QFile::encodeName(dir_->path());
  setVariable("XDG_RUNTIME_DIR", path);
  setVariable("PULSE_RUNTIME_PATH", path);
  setVariable("HOME", path);  // the server's and the clients' cookie stay in here
  setVariable("PULSE_SERVER", serverAddress().toLocal8Bit());

  daemon_ = newChild();
  daemon_->start("pulseaudio",
                 {"--daemonize=no", "--system=false", "--exit-idle-time=-1", "--disallow-exit",
                  "--no-cpu-limit", "--realtime=no", "--high-priority=no", "-n",
                  "--log-target=stderr", "--log-level=error",
                  QString("--load=module-null-sink sink_name=%1").arg(kSinkName),
                  "--load=module-native-protocol-unix"});
  if (!daemon_->waitForStarted(10000)) return fail("pulseaudio did not run: " + daemon_->errorString());

  // Ready once a client gets an answer.
  bool ready = false;
  for (int attempt = 0; attempt < 100 && !ready; ++attempt) {
    if (daemon_->state() == QProcess::NotRunning)
      return fail(QString("pulseaudio exited with %1").arg(daemon_->exitCode()));
    ready = run("pactl", {"info"}, nullptr, 3000);
    if (!ready) QThread::msleep(100);
  }
  if (!ready) return fail("the server did not answer pactl within 10 s");

  QString out;
  const QString source = QString(kSinkName) + ".monitor";
  if (!run("pactl", {"set-default-source", source}, &out))
    return fail("pactl set-default-source failed: " + out);
  if (!run("pactl", {"get-default-source"}, &out) || out.trimmed() != source)
    return fail("the default source is not " + source + ": " + out);
  return true;
}

void PulseServer::stop() {
  for (auto& player : players_) end(*player);
  players_.clear();
  if (daemon_) {
    end(*daemon_);
    daemon_.reset();
  }
  restoreVariables();
  dir_.reset();
}

bool PulseServer::run(const QString& program, const QStringList& arguments, QString* output,
                      int timeoutMs) {
  auto process = newChild();
  process->start(program, arguments);
  const bool finished = process->waitForStarted(timeoutMs) && process->waitForFinished(timeoutMs);
  if (!finished) end(*process);
  if (output) *output = QString::fromLocal8Bit(process->readAll());
  return finished && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
}

bool PulseServer::makeTone(const QString& path, double hz, int rate, double seconds, double volume) {
  QString out;
  const bool ok = run("sox", {"-n", "-r", QString::number(rate), "-c", "1", "-b", "16", path, "synth",
                              QString::number(seconds), "sine", QString::number(hz), "vol",
                              QString::number(volume)},
                      &out);
  if (!ok) error_ = "sox failed: " + out;
  return ok;
}

bool PulseServer::play(const QString& path) {
  if (!running()) return false;
  auto player = newChild();
  player->start("paplay", {"--device=" + QString(kSinkName), path});
  if (!player->waitForStarted(5000)) {
    error_ = "paplay did not run: " + player->errorString();
    return false;
  }
  players_.push_back(std::move(player));
  return true;
}

}  // namespace vorblin::testing
