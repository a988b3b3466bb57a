// A child process for the JACK tests: lists PortAudio's recording devices
// every 200 ms for the given number of seconds, the way a reconnecting
// program reinitialises PortAudio. Started with JACK_DEFAULT_SERVER naming a
// running JACK server that the test then kills: it must end with status 0,
// where PortAudio's JACK host API would abort it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capture/jack_wave_in.h"
#include "capture/wave_in.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  auto device = vorblin::makePortAudioDevice();
  std::printf("hidden %d\n", vorblin::jackServerHiddenFromOthers() ? 1 : 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int lists = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto names = device->deviceNames();
    ++lists;
    std::printf("list %d: %zu devices\n", lists, names.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  device.reset();
  std::printf("done\n");
  return 0;
}
