#pragma once
// PulseAudio's client library, opened on first use instead of being linked: with its codecs it is a
// dozen shared libraries the start does not need, and the first use (readying the dictation's stream)
// runs on a start-up thread of its own, off the way to the first window. The entry points the
// microphone and the permission probe use, typed as the library's header declares them; each is the
// function of the same name without its "pa_" prefix: pulse::lib().context_new(...).

#include <pulse/pulseaudio.h>

#include <expected>
#include <string>

namespace os::pulse {

struct Library {
  decltype(&pa_channel_map_init_extend) channel_map_init_extend = nullptr;
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_errno) context_errno = nullptr;
  decltype(&pa_context_get_server_info) context_get_server_info = nullptr;
  decltype(&pa_context_get_sink_info_by_name) context_get_sink_info_by_name = nullptr;
  decltype(&pa_context_get_source_info_by_name) context_get_source_info_by_name = nullptr;
  decltype(&pa_context_get_source_info_list) context_get_source_info_list = nullptr;
  decltype(&pa_context_get_state) context_get_state = nullptr;
  decltype(&pa_context_new) context_new = nullptr;
  decltype(&pa_context_set_state_callback) context_set_state_callback = nullptr;
  decltype(&pa_context_set_subscribe_callback) context_set_subscribe_callback = nullptr;
  decltype(&pa_context_subscribe) context_subscribe = nullptr;
  decltype(&pa_context_unref) context_unref = nullptr;
  decltype(&pa_mainloop_free) mainloop_free = nullptr;
  decltype(&pa_mainloop_get_api) mainloop_get_api = nullptr;
  decltype(&pa_mainloop_iterate) mainloop_iterate = nullptr;
  decltype(&pa_mainloop_new) mainloop_new = nullptr;
  decltype(&pa_operation_cancel) operation_cancel = nullptr;
  decltype(&pa_operation_get_state) operation_get_state = nullptr;
  decltype(&pa_operation_unref) operation_unref = nullptr;
  decltype(&pa_sample_spec_valid) sample_spec_valid = nullptr;
  decltype(&pa_stream_connect_record) stream_connect_record = nullptr;
  decltype(&pa_stream_cork) stream_cork = nullptr;
  decltype(&pa_stream_disconnect) stream_disconnect = nullptr;
  decltype(&pa_stream_drop) stream_drop = nullptr;
  decltype(&pa_stream_get_context) stream_get_context = nullptr;
  decltype(&pa_stream_get_state) stream_get_state = nullptr;
  decltype(&pa_stream_new) stream_new = nullptr;
  decltype(&pa_stream_peek) stream_peek = nullptr;
  decltype(&pa_stream_readable_size) stream_readable_size = nullptr;
  decltype(&pa_stream_set_read_callback) stream_set_read_callback = nullptr;
  decltype(&pa_stream_set_state_callback) stream_set_state_callback = nullptr;
  decltype(&pa_stream_unref) stream_unref = nullptr;
  decltype(&pa_strerror) strerror = nullptr;
  decltype(&pa_threaded_mainloop_free) threaded_mainloop_free = nullptr;
  decltype(&pa_threaded_mainloop_get_api) threaded_mainloop_get_api = nullptr;
  decltype(&pa_threaded_mainloop_in_thread) threaded_mainloop_in_thread = nullptr;
  decltype(&pa_threaded_mainloop_lock) threaded_mainloop_lock = nullptr;
  decltype(&pa_threaded_mainloop_new) threaded_mainloop_new = nullptr;
  decltype(&pa_threaded_mainloop_signal) threaded_mainloop_signal = nullptr;
  decltype(&pa_threaded_mainloop_start) threaded_mainloop_start = nullptr;
  decltype(&pa_threaded_mainloop_stop) threaded_mainloop_stop = nullptr;
  decltype(&pa_threaded_mainloop_unlock) threaded_mainloop_unlock = nullptr;
  decltype(&pa_threaded_mainloop_wait) threaded_mainloop_wait = nullptr;
  decltype(&pa_usec_to_bytes) usec_to_bytes = nullptr;
};

// The library, opened once for the process (never closed); or why it could not be.
const std::expected<Library, std::string>& library();

// The opened library; only after library() has answered it.
inline const Library& lib() { return *library(); }

}  // namespace os::pulse
