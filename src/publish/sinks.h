#pragma once
// The three destinations. Each runs on a thread of its own with its own
// cursors and shares nothing with the others but the stop flag: a slow or
// unreachable one holds up no other.
//
// start() tries the destination once (connection and credentials) and
// returns an exit status (kExitOk when it may run), with a one-line reason.
// run() then publishes until `stop` is set, retrying with a back-off of up
// to a minute while the destination is away, and saves its cursors.

#include <atomic>
#include <memory>
#include <string>

#include "publish/options.h"

namespace vorblin::publish {

class MqttSink {
 public:
  explicit MqttSink(const Options& options);
  ~MqttSink();
  int start(std::string& error);
  void run(const std::atomic<bool>& stop);
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class InfluxSink {
 public:
  explicit InfluxSink(const Options& options);
  ~InfluxSink();
  int start(std::string& error);
  void run(const std::atomic<bool>& stop);
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class NotifySink {
 public:
  explicit NotifySink(const Options& options);
  ~NotifySink();
  int start(std::string& error);
  void run(const std::atomic<bool>& stop);
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads a whole small file (the status file); false when it cannot.
bool ReadSmallFile(const std::string& path, std::string& text);

}  // namespace vorblin::publish
