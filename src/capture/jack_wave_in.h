#pragma once
// Recording from a JACK server through the JACK client library.

#include <memory>
#include <string>

#include "capture/wave_in.h"

namespace vorblin {

// The recording devices of a JACK server: one per JACK client that offers
// audio output ports, named after it ("system", the sound card's capture
// ports, is device 0 when it exists). A device records the first port of its
// client, at the one rate the server runs at (serverRate()); an open device
// whose server died or restarted can reconnect().
std::unique_ptr<WaveInDevice> makeJackDevice();

// The JACK server this layer connects to: JACK_DEFAULT_SERVER as the process
// started with, or "default". At load time the process hides that server
// from every other JACK client in it (PortAudio's JACK host API, ALSA's jack
// plugin) by pointing JACK_DEFAULT_SERVER at a name no server has, since
// PortAudio aborts the process when it is terminated after its JACK server
// went away.
std::string jackServerName();
// Points this layer at another server (for tests that start their own).
void setJackServerName(const std::string& name);
// True while the environment still hides the server from other clients.
bool jackServerHiddenFromOthers();

}  // namespace vorblin
