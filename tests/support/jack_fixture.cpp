#include "support/jack_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include "capture/jack_wave_in.h"
#include "support/pulse_fixture.h"

namespace vorblin::test_support {

namespace {

// JACK keeps every server in a registry of eight entries in /dev/shm and
// frees the entry of a dead server only when a server of the same name
// starts. So the tests take their names from a few fixed slots, each held
// by a lock file while its server lives: a server killed by a crashed test
// leaves an entry that the next server of that slot takes over, and the
// registry never fills up.
constexpr int kSlots = 6;

int takeSlot(int* slot) {
  for (int i = 0; i < kSlots; ++i) {
    const std::string path = QDir::tempPath().toStdString() + "/vorblin-jack-slot-" + std::to_string(i) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      *slot = i;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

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
  // slot's name keeps ours apart from every other test's.
  int slot = 0;
  slotLock_ = takeSlot(&slot);
  if (slotLock_ < 0) return fail("all " + QString::number(kSlots) + " server slots are taken by other tests");
  name_ = QString("vorblin-test-%1").arg(slot);
  rate_ = rate;
  setJackServerName(name_.toStdString());
  return launch();
}

bool JackServer::launch() {
  // No real-time scheduling (not granted in a test); the dummy driver's
  // default period of 1024 frames.
  daemon_ = PulseServer::spawn(
      "jackd",
      {"--no-realtime", "--silent", "-n", name_, "-d", "dummy", "-r", QString::number(rate_), "-C", "2", "-P", "2"},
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
  if (slotLock_ >= 0) ::close(slotLock_);
  slotLock_ = -1;
}

}  // namespace vorblin::test_support
