#include "support/jack_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QThread>
#include <atomic>

#include "capture/jack_wave_in.h"
#include "support/pulse_fixture.h"

namespace vorblin::testing {

namespace {
std::atomic<int> servers{0};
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
  // The server's sockets live in a folder all users share (/dev/shm): the
  // name keeps ours apart from every other test's.
  name_ = QString("vorblin-test-%1-%2").arg(::getpid()).arg(servers.fetch_add(1));
  rate_ = rate;
  setJackServerName(name_.toStdString());
  return launch();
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
      return fail("jackd ended");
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
  }
  daemon_ = -1;
}

bool JackServer::restart() {
  if (!dir_) return false;
  kill();
  return launch();
}

void JackServer::stop() {
  PulseServer::end(daemon_);
  daemon_ = -1;
  dir_.reset();
}

}  // namespace vorblin::testing
