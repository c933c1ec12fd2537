/*
 * Loads PulseAudio's client library at run time and fills one table of function pointers from it,
 * so the program can start on a machine that lacks it. The first call to library() opens the file,
 * looks up the entry points by name and keeps either the full table or the error text. Later calls
 * return that same stored result, and lib() reads the table out of it without a check of its own.
 */
#include "os/pulse_linux.hpp"

#include "os/shared_library.hpp"

namespace os::pulse {

const std::expected<Library, std::string>& library() {
  // A static local is initialised once even when several threads arrive together; the others wait
  // for the first. The result is const afterwards, so reading it needs no lock. A failure is kept
  // too: a library installed while the program runs is not noticed until a restart.
  static const std::expected<Library, std::string> opened = []() -> std::expected<Library, std::string> {
    // The name carries the ABI number 0, which the runtime package installs; the plain libpulse.so
    // usually comes only with the development files.
    auto lib = os::SharedLibrary::open("libpulse.so.0", "the sound server's library");
    if (!lib) return std::unexpected(lib.error());
    Library p;
    // The compiler checks the member's type but not the string, so each pair must name the same
    // function. A new entry point needs a member in Library and a line here; without the line its
    // pointer stays null.
    lib->bind(p.channel_map_init_extend, "pa_channel_map_init_extend");
    lib->bind(p.context_connect, "pa_context_connect");
    lib->bind(p.context_disconnect, "pa_context_disconnect");
    lib->bind(p.context_errno, "pa_context_errno");
    lib->bind(p.context_get_server_info, "pa_context_get_server_info");
    lib->bind(p.context_get_source_info_by_name, "pa_context_get_source_info_by_name");
    lib->bind(p.context_get_sink_info_by_name, "pa_context_get_sink_info_by_name");
    lib->bind(p.context_set_subscribe_callback, "pa_context_set_subscribe_callback");
    lib->bind(p.context_subscribe, "pa_context_subscribe");
    lib->bind(p.context_get_source_info_list, "pa_context_get_source_info_list");
    lib->bind(p.context_get_state, "pa_context_get_state");
    lib->bind(p.context_new, "pa_context_new");
    lib->bind(p.context_set_state_callback, "pa_context_set_state_callback");
    lib->bind(p.context_unref, "pa_context_unref");
    lib->bind(p.mainloop_free, "pa_mainloop_free");
    lib->bind(p.mainloop_get_api, "pa_mainloop_get_api");
    lib->bind(p.mainloop_iterate, "pa_mainloop_iterate");
    lib->bind(p.mainloop_new, "pa_mainloop_new");
    lib->bind(p.operation_cancel, "pa_operation_cancel");
    lib->bind(p.operation_get_state, "pa_operation_get_state");
    lib->bind(p.operation_unref, "pa_operation_unref");
    lib->bind(p.sample_spec_valid, "pa_sample_spec_valid");
    lib->bind(p.stream_connect_record, "pa_stream_connect_record");
    lib->bind(p.stream_cork, "pa_stream_cork");
    lib->bind(p.stream_disconnect, "pa_stream_disconnect");
    lib->bind(p.stream_drop, "pa_stream_drop");
    lib->bind(p.stream_get_context, "pa_stream_get_context");
    lib->bind(p.stream_get_state, "pa_stream_get_state");
    lib->bind(p.stream_new, "pa_stream_new");
    lib->bind(p.stream_peek, "pa_stream_peek");
    lib->bind(p.stream_readable_size, "pa_stream_readable_size");
    lib->bind(p.stream_set_read_callback, "pa_stream_set_read_callback");
    lib->bind(p.stream_set_state_callback, "pa_stream_set_state_callback");
    lib->bind(p.stream_unref, "pa_stream_unref");
    lib->bind(p.strerror, "pa_strerror");
    lib->bind(p.threaded_mainloop_free, "pa_threaded_mainloop_free");
    lib->bind(p.threaded_mainloop_get_api, "pa_threaded_mainloop_get_api");
    lib->bind(p.threaded_mainloop_in_thread, "pa_threaded_mainloop_in_thread");
    lib->bind(p.threaded_mainloop_lock, "pa_threaded_mainloop_lock");
    lib->bind(p.threaded_mainloop_new, "pa_threaded_mainloop_new");
    lib->bind(p.threaded_mainloop_signal, "pa_threaded_mainloop_signal");
    lib->bind(p.threaded_mainloop_start, "pa_threaded_mainloop_start");
    lib->bind(p.threaded_mainloop_stop, "pa_threaded_mainloop_stop");
    lib->bind(p.threaded_mainloop_unlock, "pa_threaded_mainloop_unlock");
    lib->bind(p.threaded_mainloop_wait, "pa_threaded_mainloop_wait");
    lib->bind(p.usec_to_bytes, "pa_usec_to_bytes");
    // Asked once, after the last bind, so a table with an entry missing is never handed out: the
    // whole library then counts as unusable.
    if (auto all = lib->bound(); !all) return std::unexpected(all.error());
    // The pointers outlive the local lib, so the library has to stay loaded after this scope ends.
    return p;
  }();
  return opened;
}

}  // namespace os::pulse
