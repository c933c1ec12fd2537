#pragma once
// Owners for what the GTK shell gets from GLib, GTK and WebKit, so that every path, early returns
// included, lets go of each exactly once:
//   GObjectPtr<T>  one reference of a GObject (g_object_unref)
//   GErrorPtr      a GError (g_error_free); fill it through out()
//   GCharPtr       a string GLib handed over (g_free)
//   GVariantPtr    a GVariant reference (g_variant_unref)
//   PendingReply   a page's promise for one bridge message: answered exactly once, on the main thread,
//                  through the reply within the handler and by script after it
//   ReplyHandoff   carries a PendingReply to a worker and back; whatever happens there, the page gets an
//                  answer on the main thread

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/command_types.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Takes over a reference the caller owns (a *_new() result), typed as the caller wants it.
template <class T>
GObjectPtr<T> adopt(T* p) {
  return GObjectPtr<T>(p);
}

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
// Owns the GError a call fills in: GErrorPtr err; call(..., err.out()).
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() { clear(); }

  // For a GError** parameter; an error held from before is freed first.
  GError** out() {
    clear();
    return &e_;
  }
  GError* get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }
  std::string message(std::string_view otherwise) const {
    return e_ && e_->message ? std::string(e_->message) : std::string(otherwise);
  }

 private:
  void clear() {
    if (e_) g_error_free(std::exchange(e_, nullptr));
  }
  GError* e_ = nullptr;
};

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A page's promise for one script message. Main thread only.
//
// Within the message's handler the answer goes through the message's reply, its value made in the
// context of the message's value, which is alive then. An answer that comes after the handler has
// returned must not touch that context (WebKit lets it go after 10 s without messages) nor any other of
// this process: leave_handler() settles the reply with bridge::later_marker(id), and the answer follows
// later as bridge::settle_script(id, …) run in the message's web view, as events are.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* handler_context, WebKitWebView* view)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(handler_context),
        view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A reply dropped unanswered still settles the page's promise, so the page never waits forever.
  ~PendingReply() {
    if (!settled_) settle(std::unexpected(std::string(DROPPED)));
    if (reply_) webkit_script_message_reply_unref(reply_);
    g_object_unref(view_);
  }

  // Answers the page; later calls do nothing.
  void settle(const command_types::Result& r);
  // Called as the message's handler returns: from here on the message's context is not used.
  void leave_handler();

  static constexpr std::string_view DROPPED = "The command ended without an answer.";

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;  // the message's, borrowed while its handler runs; null after
  WebKitWebView* view_;
  std::uint64_t later_ = 0;  // the id the page waits on once the reply was settled with the marker
  bool settled_ = false;
};

// A PendingReply on its way through a worker. answer() may be called from any thread, once; the reply
// is settled on the main thread (at once when answer() is called there). Dropped without an answer, it is settled with PendingReply::DROPPED,
// also on the main thread. Copies share the one reply (std::function wants copies).
class ReplyHandoff {
 public:
  ReplyHandoff(Events& loop, std::shared_ptr<PendingReply> reply)
      : state_(std::make_shared<State>(loop, std::move(reply))) {}
  void answer(command_types::Result r) const { state_->answer(std::move(r)); }

 private:
  struct State {
    State(Events& l, std::shared_ptr<PendingReply> r) : loop(l), reply(std::move(r)) {}
    ~State() { send(std::unexpected(std::string(PendingReply::DROPPED))); }
    void answer(command_types::Result r) { send(std::move(r)); }
    void send(command_types::Result r) {
      std::shared_ptr<PendingReply> p;
      {
        std::lock_guard lock(mu);
        if (!reply) return;
        p = std::move(reply);
      }
      // answered where the message arrived (a command read from memory): settled at once
      if (loop.on_main_thread()) {
        p->settle(r);
        return;
      }
      // the task is the last owner: the reply is settled and let go of on the main thread
      loop.post_main([p = std::move(p), r = std::move(r)] { p->settle(r); });
    }
    Events& loop;
    std::mutex mu;
    std::shared_ptr<PendingReply> reply;
  };
  std::shared_ptr<State> state_;
};

}  // namespace shell::gtk
