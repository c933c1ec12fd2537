#include "os/pulse_linux.hpp"

#include <dlfcn.h>

#include <type_traits>

#include <fmt/format.h>

namespace os::pulse {

const std::expected<Library, std::string>& library() {
  static const std::expected<Library, std::string> opened = []() -> std::expected<Library, std::string> {
    void* handle = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(fmt::format("the sound server's library could not be loaded: {}", ::dlerror()));
    Library p;
    const char* missing = nullptr;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      if (!fn && !missing) missing = name;
    };
    bind(p.channel_map_init_extend, "pa_channel_map_init_extend");
    bind(p.context_connect, "pa_context_connect");
    bind(p.context_disconnect, "pa_context_disconnect");
    bind(p.context_errno, "pa_context_errno");
    bind(p.context_get_server_info, "pa_context_get_server_info");
    bind(p.context_get_source_info_by_name, "pa_context_get_source_info_by_name");
    bind(p.context_get_sink_info_by_name, "pa_context_get_sink_info_by_name");
    bind(p.context_set_subscribe_callback, "pa_context_set_subscribe_callback");
    bind(p.context_subscribe, "pa_context_subscribe");
    bind(p.context_get_source_info_list, "pa_context_get_source_info_list");
    bind(p.context_get_state, "pa_context_get_state");
    bind(p.context_new, "pa_context_new");
    bind(p.context_set_state_callback, "pa_context_set_state_callback");
    bind(p.context_unref, "pa_context_unref");
    bind(p.mainloop_free, "pa_mainloop_free");
    bind(p.mainloop_get_api, "pa_mainloop_get_api");
    bind(p.mainloop_iterate, "pa_mainloop_iterate");
    bind(p.mainloop_new, "pa_mainloop_new");
    bind(p.operation_cancel, "pa_operation_cancel");
    bind(p.operation_get_state, "pa_operation_get_state");
    bind(p.operation_unref, "pa_operation_unref");
    bind(p.sample_spec_valid, "pa_sample_spec_valid");
    bind(p.stream_connect_record, "pa_stream_connect_record");
    bind(p.stream_cork, "pa_stream_cork");
    bind(p.stream_disconnect, "pa_stream_disconnect");
    bind(p.stream_drop, "pa_stream_drop");
    bind(p.stream_get_context, "pa_stream_get_context");
    bind(p.stream_get_state, "pa_stream_get_state");
    bind(p.stream_new, "pa_stream_new");
    bind(p.stream_peek, "pa_stream_peek");
    bind(p.stream_readable_size, "pa_stream_readable_size");
    bind(p.stream_set_read_callback, "pa_stream_set_read_callback");
    bind(p.stream_set_state_callback, "pa_stream_set_state_callback");
    bind(p.stream_unref, "pa_stream_unref");
    bind(p.strerror, "pa_strerror");
    bind(p.threaded_mainloop_free, "pa_threaded_mainloop_free");
    bind(p.threaded_mainloop_get_api, "pa_threaded_mainloop_get_api");
    bind(p.threaded_mainloop_in_thread, "pa_threaded_mainloop_in_thread");
    bind(p.threaded_mainloop_lock, "pa_threaded_mainloop_lock");
    bind(p.threaded_mainloop_new, "pa_threaded_mainloop_new");
    bind(p.threaded_mainloop_signal, "pa_threaded_mainloop_signal");
    bind(p.threaded_mainloop_start, "pa_threaded_mainloop_start");
    bind(p.threaded_mainloop_stop, "pa_threaded_mainloop_stop");
    bind(p.threaded_mainloop_unlock, "pa_threaded_mainloop_unlock");
    bind(p.threaded_mainloop_wait, "pa_threaded_mainloop_wait");
    bind(p.usec_to_bytes, "pa_usec_to_bytes");
    if (missing) return std::unexpected(fmt::format("the sound server's library has no {}", missing));
    return p;
  }();
  return opened;
}

}  // namespace os::pulse
