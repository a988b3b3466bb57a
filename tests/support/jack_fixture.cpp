#include "support/jack_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QThread>
#include <utility>

#include "capture/jack_wave_in.h"
#include "support/pulse_fixture.h"

namespace vorblin::testing {

namespace {
// JACK keeps a registry of its servers in shared memory that all users'
// servers share, with room for eight. A server that is killed keeps its
// entry until a server of the same name starts, so the tests use a few
// fixed names, taking the first one that no running server holds, and a
// server they killed is started again under its name and ended properly
// before they let go of it.
constexpr int kNames = 4;
}

JackServer::~JackServer() { stop(); }

bool JackServer::fail(const QString& why) {
  QString log;
  if (dir_) {
    QFile file(dir_->path() + "/jackd.log");
    if (file.open(QIODevice::ReadOnly)) log = QString::fromLocal8Bit(file.readAll()).trimmed();
  }
  error_ = "cannot start a private JACK server: " + why;
  if (!log.isEmpty()) error_ += "\nserver output:\n" + log;
  stop();
  return false;
}

bool JackServer::start(int rate) {
  if (running()) return true;
  error_.clear();
  dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/vorblin-jack-XXXXXX");
  if (!dir_->isValid()) return fail("no temporary directory");
  rate_ = rate;
  QString why;
  for (int n = 0; n < kNames; ++n) {
    name_ = QString("vorblin-servers-%1").arg(n);
    setJackServerName(name_.toStdString());
    if (launch()) return true;
    why += "\n" + error_;
    error_.clear();
    dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/vorblin-jack-XXXXXX");
  }
  return fail("no name free among vorblin-servers-0 to -" + QString::number(kNames - 1) + ":" + why);
}

bool JackServer::launch() {
  // No real-time scheduling (not granted in a test); the dummy driver's
  // default period of 1024 frames.
  daemon_ = PulseServer::spawn("jackd",
                               {"--no-realtime", "--silent", "-n", name_, "-d", "dummy", "-r",
                                QString::number(rate_), "-C", "2", "-P", "2"},
                               dir_->path() + "/jackd.log");
  if (daemon_ < 0) return fail("cannot start a process");
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (PulseServer::wait(daemon_, 0)) {
      daemon_ = -1;
      return fail("jackd ended");  // the name is held by a running server, or JACK is full
    }
    const pid_t probe = PulseServer::spawn("jack_lsp", {"-s", name_}, dir_->path() + "/jack_lsp.log");
    const auto status = PulseServer::wait(probe, 3000);
    if (!status) PulseServer::end(probe);
    if (status && *status == 0) {
      QFile file(dir_->path() + "/jack_lsp.log");
      if (file.open(QIODevice::ReadOnly) && file.readAll().contains("system:capture_1")) return true;
    }
    QThread::msleep(100);
  }
  return fail("the server did not answer jack_lsp within 10 s");
}

void JackServer::kill() {
  if (daemon_ > 0) {
    ::kill(daemon_, SIGKILL);
    PulseServer::wait(daemon_, 5000);
    killed_ = true;
  }
  daemon_ = -1;
}

bool JackServer::restart() {
  if (!dir_) return false;
  kill();
  killed_ = false;  // the new server takes the entry back
  return launch();
}

void JackServer::stop() {
  // A killed server's entry in JACK's registry is taken back by a server of
  // its name: one is started and ended properly.
  if (std::exchange(killed_, false) && daemon_ < 0 && dir_) launch();
  PulseServer::end(daemon_);
  daemon_ = -1;
  dir_.reset();
}

}  // namespace vorblin::testing
