// The Linux audio host: the default PulseAudio source as the microphone.
#pragma once

#include <memory>

#include "velmora/platform/audio_input.hpp"

namespace velmora::platform_linux {

// Connects to nothing until asked for a device, so creating it never waits.
// Each device query opens a short-lived connection to the default server
// (PULSE_SERVER, else the user's runtime folder; never spawns one); each
// stream has its own connection and event thread. Every wait on the server
// gives up after 5 s. Any thread may create it; the host, its devices and
// streams are then used by one thread (the dictation audio worker).
std::shared_ptr<platform::AudioHost> make_pulse_audio_host();

}  // namespace velmora::platform_linux
