#pragma once
// Owners for what the GTK shell gets from GLib, GTK and WebKit, so that every path, early returns
// included, lets go of each exactly once:
//   GObjectPtr<T>  one reference of a GObject (g_object_unref)
//   GErrorPtr      a GError (g_error_free); fill it through out()
//   GCharPtr       a string GLib handed over (g_free)
//   GVariantPtr    a GVariant reference (g_variant_unref)
//   PendingReply   a page's promise for one bridge message: answered exactly once, on the main thread
//   ReplyHandoff   carries a PendingReply to a worker and back; whatever happens there, the page gets an
//                  answer on the main thread

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

// The reply of one script message. Main thread only. It keeps nothing of the message's value: that lives
// in WebKit's script context, which WebKit lets go after 10 s without messages, while an answer may come
// minutes later; answers are built in a context of the program's own (answer_context()).
class PendingReply {
 public:
  explicit PendingReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A reply dropped unanswered still settles the page's promise, so the page never waits forever.
  ~PendingReply() {
    if (reply_) settle(std::unexpected(std::string(DROPPED)));
  }

  // Answers the page; later calls do nothing.
  void settle(const command_types::Result& r);

  static constexpr std::string_view DROPPED = "The command ended without an answer.";

 private:
  WebKitScriptMessageReply* reply_;
};

// The script context answers are built in: made on first use, on the main thread, and kept to the end of
// the process. WebKit copies an answer out of it when it is handed over.
JSCContext* answer_context();

// A PendingReply on its way through a worker. answer() may be called from any thread, once; the reply
// is settled on the main thread (at once when answer() is called there). Dropped without an answer, it is settled with PendingReply::DROPPED,
// also on the main thread. Copies share the one reply (std::function wants copies).
class ReplyHandoff {
 public:
  ReplyHandoff(Events& loop, std::unique_ptr<PendingReply> reply)
      : state_(std::make_shared<State>(loop, std::move(reply))) {}
  void answer(command_types::Result r) const { state_->answer(std::move(r)); }

 private:
  struct State {
    State(Events& l, std::unique_ptr<PendingReply> r) : loop(l), reply(std::move(r)) {}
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
    std::unique_ptr<PendingReply> reply;
  };
  std::shared_ptr<State> state_;
};

}  // namespace shell::gtk
