#pragma once
// The microphone and the system audio on PulseAudio (also PipeWire's pulse server).

#include <memory>

#include "os/os.hpp"

namespace os {

// Input devices are the server's sources that are not monitors of an output. A stream records its
// source at the rate and channel count asked for, in the source's own sample format where that is
// 16-bit integer or 32-bit float (converted to float here), any other format converted by the server;
// fragments of about 20 ms. A stream never follows its source elsewhere: when the source goes away the
// stream ends and its error callback gets kDeviceGone. Connects on first use, and again after the server
// went away; never starts a server.
std::unique_ptr<Microphone> make_pulse_microphone();

// What the computer plays: the monitor source of the sink that is the default when a stream is opened,
// at the rate and channel count asked for (the server resamples). The stream stays on that sink: when
// the default sink changes meanwhile the change is logged and the recording goes on where it was; when
// that sink goes away the stream ends and its error callback gets kDeviceGone. Its own connection.
std::unique_ptr<SystemAudio> make_pulse_system_audio();

}  // namespace os
