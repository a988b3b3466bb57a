// The device the program records from: a PulseAudio server's sources when a
// server answers and has any, else a JACK server's clients when one answers
// and has any, else PortAudio's devices (ALSA). The choice is made afresh whenever the device list is read (numDevs()
// or deviceNames(), which the capture reads before every open), so a server
// that starts or stops later is followed. The two layers hand out handles
// from disjoint ranges, so their handles (and the handles in their notices)
// serve as this device's own; each operation goes to the layer that opened
// the handle.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/jack_wave_in.h"
#include "capture/pulse_wave_in.h"
#include "capture/wave_in.h"

namespace vorblin {

namespace {

class SystemWaveIn final : public WaveInDevice {
 public:
  explicit SystemWaveIn(std::unique_ptr<WaveInDevice> pulse) : pulse_(std::move(pulse)) {}

  unsigned numDevs() override { return static_cast<unsigned>(deviceNames().size()); }

  std::vector<std::string> deviceNames() override {
    if (pulse_) {
      std::vector<std::string> names = pulse_->deviceNames();
      // A server that is there but stuck is not a reason to try PortAudio:
      // ALSA's pulse plugin would wait for that server without end.
      if (!names.empty() || pulseServerUnresponsive(*pulse_)) {
        chosen_ = pulse_.get();
        return names;
      }
    }
    if (!jack_) jack_ = makeJackDevice();
    if (std::vector<std::string> names = jack_->deviceNames(); !names.empty()) {
      chosen_ = jack_.get();
      return names;
    }
    chosen_ = &portAudio();
    return chosen_->deviceNames();
  }

  std::uint32_t serverRate() override { return layer().serverRate(); }
  // Only PortAudio's calls can stay inside the library: the others are
  // waited for a bounded time on threads that are let go.
  bool stuck() override { return portAudio_ && portAudio_->stuck(); }

  MMResult queryFormat(unsigned deviceId, const PcmWaveFormat& format) override {
    return layer().queryFormat(deviceId, format);
  }

  MMResult open(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format,
                WaveInNoticeReceiver* receiver) override {
    handle = WaveInHandle{};
    WaveInDevice& device = layer();
    const MMResult result = device.open(handle, deviceId, format, receiver);
    if (result != kMMSysErrNoError) return result;
    opened_.emplace(handle.value, Opened{&device, handle});
    return kMMSysErrNoError;
  }

  MMResult openStream(WaveInHandle& handle, unsigned deviceId, const PcmWaveFormat& format, StreamSink* sink) override {
    handle = WaveInHandle{};
    WaveInDevice& device = layer();
    const MMResult result = device.openStream(handle, deviceId, format, sink);
    if (result != kMMSysErrNoError) return result;
    opened_.emplace(handle.value, Opened{&device, handle});
    return kMMSysErrNoError;
  }

  MMResult prepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t size) override {
    auto* o = find(handle);
    return o ? o->device->prepareHeader(o->inner, header, size) : kMMSysErrInvalHandle;
  }
  MMResult addBuffer(WaveInHandle handle, WaveHeader* header, std::uint32_t size) override {
    auto* o = find(handle);
    return o ? o->device->addBuffer(o->inner, header, size) : kMMSysErrInvalHandle;
  }
  MMResult start(WaveInHandle handle) override {
    auto* o = find(handle);
    return o ? o->device->start(o->inner) : kMMSysErrInvalHandle;
  }
  MMResult reset(WaveInHandle handle) override {
    auto* o = find(handle);
    return o ? o->device->reset(o->inner) : kMMSysErrInvalHandle;
  }
  MMResult unprepareHeader(WaveInHandle handle, WaveHeader* header, std::uint32_t size) override {
    auto* o = find(handle);
    return o ? o->device->unprepareHeader(o->inner, header, size) : kMMSysErrInvalHandle;
  }
  MMResult close(WaveInHandle handle) override {
    auto* o = find(handle);
    if (o == nullptr) return kMMSysErrInvalHandle;
    const MMResult result = o->device->close(o->inner);
    if (result == kMMSysErrNoError) opened_.erase(handle.value);
    return result;
  }
  MMResult reconnect(WaveInHandle handle) override {
    auto* o = find(handle);
    return o ? o->device->reconnect(o->inner) : kMMSysErrInvalHandle;
  }
  std::uint64_t droppedSamples(WaveInHandle handle) override {
    auto* o = find(handle);
    return o ? o->device->droppedSamples(o->inner) : 0;
  }

 private:
  struct Opened {
    WaveInDevice* device;
    WaveInHandle inner;
  };

  Opened* find(WaveInHandle handle) {
    auto it = opened_.find(handle.value);
    return it == opened_.end() ? nullptr : &it->second;
  }

  // The layer the device ids refer to: the one chosen at the last reading of
  // the list, or a fresh choice when the list was not read yet.
  WaveInDevice& layer() {
    if (chosen_ == nullptr) deviceNames();
    return *chosen_;
  }

  // Made at the first need only: PortAudio probes every ALSA card and loads
  // their plugins, which a program recording through PulseAudio never uses.
  WaveInDevice& portAudio() {
    if (!portAudio_) portAudio_ = makePortAudioDevice();
    return *portAudio_;
  }

  std::unique_ptr<WaveInDevice> pulse_;
  std::unique_ptr<WaveInDevice> jack_;
  std::unique_ptr<WaveInDevice> portAudio_;
  WaveInDevice* chosen_ = nullptr;
  std::map<std::uint64_t, Opened> opened_;
};

}  // namespace

std::unique_ptr<WaveInDevice> makeSystemDevice() { return std::make_unique<SystemWaveIn>(makePulseDevice()); }

}  // namespace vorblin
