// The bridge on WebKit: script messages from the pages (commands, plugin commands, READY) and events
// to them.

#include <cmath>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "shell/gtk_internal.hpp"
#include "shell/permissions.hpp"
#include "shell/updater.hpp"

namespace shell {

// ---- events -------------------------------------------------------------------------------------------

void GtkShell::Impl::deliver(gtk::Win& w, std::string_view event, const std::string& payload) {
  if (auto script = w.queue.deliver(event, payload)) {
    webkit_web_view_evaluate_javascript(w.view, script->c_str(), gssize(script->size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  post_main([this, event = std::string(event), text = bridge::payload_text(payload)] {
    std::vector<std::string> open;
    for (const auto& [label, _] : impl_->windows) open.push_back(label);
    for (const auto& label : bridge::broadcast_targets(event, impl_->wiring.event_windows, open)) {
      if (gtk::Win* w = impl_->find(label)) impl_->deliver(*w, event, text);
    }
  });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  post_main([this, label = std::string(label), event = std::string(event), text = bridge::payload_text(payload)] {
    if (gtk::Win* w = impl_->find(label)) impl_->deliver(*w, event, text);
  });
}

}  // namespace shell

namespace shell::gtk {

// ---- replies ------------------------------------------------------------------------------------------

namespace {

// The answer as the page's value, made the cheapest way: a plain value directly, a record or a list
// written as JSON text once and read by the page's engine.
GObjectPtr<JSCValue> page_value(JSCContext* context, const command_types::json& answer) {
  using T = command_types::json::value_t;
  switch (answer.type()) {
    case T::null: return adopt(jsc_value_new_null(context));
    case T::boolean: return adopt(jsc_value_new_boolean(context, answer.get<bool>()));
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: {
      // JSON has no NaN or infinity: those go the JSON way (as null), as they always did
      const double n = answer.get<double>();
      if (std::isfinite(n)) return adopt(jsc_value_new_number(context, n));
      break;
    }
    case T::string: {
      // a NUL or a byte that is not UTF-8 goes the JSON way, which keeps the one and replaces the other
      const auto& text = answer.get_ref<const std::string&>();
      if (g_utf8_validate(text.data(), gssize(text.size()), nullptr))
        return adopt(jsc_value_new_string(context, text.c_str()));
      break;
    }
    default: break;
  }
  const std::string text = bridge::payload_text(answer);
  auto v = adopt(jsc_value_new_from_json(context, text.c_str()));
  return v ? std::move(v) : adopt(jsc_value_new_null(context));
}

}  // namespace

void PendingReply::settle(const command_types::Result& r) {
  if (settled_) return;
  settled_ = true;
  if (later_) {
    // after the handler: by script, as events go (a page that has gone meanwhile loses it, as it would)
    const std::string script = bridge::settle_script(later_, r);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return;
  }
  if (r) {
    auto v = page_value(context_, *r);
    webkit_script_message_reply_return_value(reply_, v.get());
  } else {
    webkit_script_message_reply_return_error_message(reply_, r.error().c_str());
  }
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

void PendingReply::leave_handler() {
  if (!settled_ && reply_) {
    static std::uint64_t next = 0;  // main thread only
    later_ = ++next;
    auto v = adopt(jsc_value_new_from_json(context_, bridge::later_marker(later_).c_str()));
    webkit_script_message_reply_return_value(reply_, v.get());
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  }
  context_ = nullptr;
}

// ---- messages -----------------------------------------------------------------------------------------

namespace {

void run_scripts(Win& w, const std::vector<std::string>& scripts) {
  for (const auto& script : scripts)
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

}  // namespace

gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Win*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), w->view);
  // however the handler ends, the message's context is not used after it
  struct LeaveHandler {
    std::shared_ptr<PendingReply> p;
    ~LeaveHandler() { p->leave_handler(); }
  } leave{pending};
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!own_page(uri)) {
    debug_log::log(fmt::format("[security] bridge message from a foreign page in window='{}' refused", w->label_));
    pending->settle(std::unexpected(std::string("Bridge messages are accepted only from the application's pages.")));
    return TRUE;
  }
  GCharPtr text(jsc_value_to_json(value, 0));
  auto msg = bridge::read_message(text ? text.get() : "");
  if (!msg) {
    pending->settle(std::unexpected(msg.error()));
    return TRUE;
  }

  if (msg->cmd == bridge::READY) {
    if (!w->queue.ready()) {
      run_scripts(*w, w->queue.mark_ready());
      if (w->label_ == "main") {
        debug_log::log("[shell] page of window 'main' ready");
        w->impl->main_page_ready();
      }
    }
    pending->settle(command_types::json(nullptr));
    return TRUE;
  }

  GtkShell& shell = *w->impl->self;
  if (auto plugin = permissions::split_plugin_command(msg->cmd)) {
    permissions::Caller caller{.window = w->label_, .webview = w->label_, .page_url = uri};
    // the updater works on the network and the disk: off the main thread, answered when done
    if (updater::handles(plugin->plugin, plugin->command) && permissions::check_command(msg->cmd, caller)) {
      ReplyHandoff handoff(shell, pending);
      updater::run(w->label_, std::string(plugin->plugin), std::string(plugin->command), std::move(msg->args),
                   [handoff](command_types::Result r) { handoff.answer(std::move(r)); });
      return TRUE;
    }
    pending->settle([&]() -> command_types::Result {
      if (auto ok = permissions::check_command(msg->cmd, caller); !ok) return std::unexpected(ok.error());
      return plugins::run(*w, plugin->plugin, plugin->command, msg->args);
    }());
    return TRUE;
  }

  const auto& dispatch = w->impl->wiring.dispatch;
  if (!dispatch) {
    pending->settle(std::unexpected(fmt::format("command {} not found", msg->cmd)));
    return TRUE;
  }
  ReplyHandoff handoff(shell, pending);
  dispatch(msg->cmd, std::move(msg->args), command_types::Caller{w->label_},
           [handoff](command_types::Result r) { handoff.answer(std::move(r)); });
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<Win*>(data);
  w->queue.page_started();
  updater::page_gone(w->label_);  // a reloaded page lets go of what the old one held
}

}  // namespace shell::gtk
