#pragma once
// A private PulseAudio server for tests that record real sound.
//
// start() runs `pulseaudio` as a child of the test process in a fresh
// temporary runtime directory, with one null sink "vorblin_test" whose monitor
// becomes the default source, and points this process at it (PULSE_SERVER,
// XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH and HOME are set to the private
// directory; the old values come back at stop()). Sound played into the sink
// (play()) is then what PortAudio's default input records, through ALSA's
// pulse plugin. Start the server before the first PortAudio call of the
// process: ALSA decides at its first configuration load whether its default
// device is the pulse plugin.
//
// stop() (also run by the destructor) ends the players and the server and
// removes the directory. The server is also told to die with the test
// process, so a crashing test leaves no daemon behind.
//
// Child processes are started with fork and exec rather than QProcess: Qt
// starts children with a clone that shares the parent's memory, after which
// ThreadSanitizer no longer sees the parent's locks and reports false races.
//
//   PulseServer pulse;
//   ASSERT_TRUE(pulse.start()) << pulse.error().toStdString();
//   const QString tone = pulse.runtimeDir() + "/tone.wav";
//   ASSERT_TRUE(pulse.makeTone(tone, 1000, 44100, 30));
//   ASSERT_TRUE(pulse.play(tone));
//   auto device = vorblin::makePortAudioDevice();   // records the tone

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vorblin::test_support {

class PulseServer {
 public:
  static constexpr const char* kSinkName = "vorblin_test";
  static constexpr const char* kSineName = "vorblin_sine";

  // Which server speaks PulseAudio's protocol, and what its default source is.
  enum class Kind {
    // PulseAudio; the default source is the null sink's monitor, which runs
    // on the sink's clock (play() feeds it).
    PulseAudio,
    // PulseAudio whose default source is module-sine-source, a 1 kHz sine
    // at 44 100 Hz that keeps its own clock as a microphone does.
    PulseAudioSine,
    // PipeWire with WirePlumber and its PulseAudio service pipewire-pulse,
    // under a session bus of their own (dbus-run-session); the default
    // source is a null sink's monitor made through pactl.
    PipeWire,
  };

  PulseServer() = default;
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Starts the server; false, with error() saying why, when it cannot.
  bool start(Kind kind = Kind::PulseAudio);
  Kind kind() const { return kind_; }
  void stop();
  // Kills the server (and the players) at once, as a crash would, keeping
  // the runtime directory and the variables.
  void kill();
  // Stops (SIGSTOP) or continues (SIGCONT) the server: a stopped server
  // takes connections but answers nothing, like a stuck one.
  void freeze(bool frozen);
  // Kills the server if it runs and starts a fresh one at the same address,
  // with the same null sink as the default source. Players must be started
  // again.
  bool restart();
  bool running() const { return daemon_ > 0; }

  const QString& error() const { return error_; }
  QString runtimeDir() const;
  QString serverAddress() const;  // "unix:<runtime dir>/native"

  // Runs a client tool against the server and waits for it; true when it
  // exits with 0. Its output (stdout and stderr) goes to `output` if given.
  bool run(const QString& program, const QStringList& arguments, QString* output = nullptr, int timeoutMs = 15000);
  // Writes a mono 16-bit WAV file holding a sine of `hz` at `rate` (sox).
  bool makeTone(const QString& path, double hz, int rate, double seconds, double volume = 0.5);
  // Starts playing `path` into the null sink in the background (paplay); the
  // player is stopped by stop(). With `latencyMs` the player asks for that
  // latency; otherwise paplay's default (about 2 s), and then the null sink
  // renders, and its monitor delivers, in periods that long until a client
  // asks for less.
  bool play(const QString& path, int latencyMs = 0);

  // Child processes, also for the other servers' fixtures (fork and exec,
  // see above; a child ends with the test process).
  // Starts `program` with its output going to `logPath`; -1 when it cannot.
  static pid_t spawn(const QString& program, const QStringList& arguments, const QString& logPath);
  // Waits up to `timeoutMs` for `pid` to end; its exit status, or nullopt if
  // it is still running.
  static std::optional<int> wait(pid_t pid, int timeoutMs);
  // SIGTERM, then SIGKILL after 5 s.
  static void end(pid_t pid);

 private:
  bool fail(const QString& why);
  bool launch();  // starts the daemon in the runtime directory and waits until it answers
  void setVariable(const char* name, const QByteArray& value);
  void restoreVariables();

  QString readLog(const QString& name) const;

  bool launchPipeWire();
  bool waitUntilAnswering(const QString& logName);

  std::unique_ptr<QTemporaryDir> dir_;
  Kind kind_ = Kind::PulseAudio;
  pid_t daemon_ = -1;  // PipeWire: the leader of a process group holding all its processes
  std::vector<pid_t> players_;
  int runs_ = 0;
  std::map<QByteArray, std::optional<QByteArray>> savedVariables_;
  QString error_;
};

}  // namespace vorblin::test_support
