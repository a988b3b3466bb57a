#pragma once
// A private JACK server for tests: `jackd` with its dummy driver (no sound
// card; the capture ports deliver silence at the server's pace), under a
// name of its own so that tests running at the same time never meet, as a
// child of the test process. The JACK device layer of this process is
// pointed at it (setJackServerName) while it runs.
//
//   JackServer jack;
//   ASSERT_TRUE(jack.start(48000)) << jack.error().toStdString();
//   auto device = vorblin::makeJackDevice();   // records "system"

#include <sys/types.h>

#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace vorblin::test_support {

class JackServer {
 public:
  JackServer() = default;
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  // Starts the server at `rate`; false, with error() saying why, when it
  // cannot (or does not answer within 10 s).
  bool start(int rate);
  void stop();
  // Kills the server at once, as a crash would.
  void kill();
  // Kills the server if it runs and starts it again under the same name.
  bool restart();
  bool running() const { return daemon_ > 0; }

  // The server's name: give it as JACK_DEFAULT_SERVER to programs under test.
  const QString& name() const { return name_; }
  const QString& error() const { return error_; }

 private:
  bool launch();
  bool fail(const QString& why);

  std::unique_ptr<QTemporaryDir> dir_;
  QString name_;
  int rate_ = 0;
  pid_t daemon_ = -1;
  int slotLock_ = -1;  // the flock that makes name_ ours while the server lives
  QString error_;
};

}  // namespace vorblin::test_support
