// The clipboard through GTK, whose clipboard lives on the main thread: every call is handed to the main
// context and awaited from the calling thread, with a time limit (a clipboard owner that never answers
// must not hang a paste). Calls from the main thread itself are refused: it would wait for itself.
//
// A save asks the owner for its list of targets, then for each target in turn. What this program writes
// it serves itself, so that each fetch of a text is counted with the X client that asked: GTK hands the
// request on to our get-function while the SelectionRequest event is its current event, whose requestor
// window names that client (windows of one client share the bits above the server's resource-id mask).
// The current event rather than a filter that remembers the last request: a fetch from within this
// program (GTK serves it without any event) is then never taken for the last outside requestor's.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/timing.hpp"
#include "os/linux.hpp"

namespace os {
namespace {

constexpr auto LIMIT = std::chrono::seconds(3);
// A save asks for every form one after the other, each made by its owner on request: a 4K picture that a
// GTK program offers (PNG, JPEG, TIFF and three names of BMP, 88 MB in all) took 4.2 s, this side built
// with the sanitizers; a 1080p one 0.6 s.
constexpr auto SAVE_LIMIT = std::chrono::seconds(5);

// One call on the main context; the box outlives a caller that gave up waiting, and tells the body so.
template <class T>
struct Call {
  std::promise<T> reply;
  std::atomic<bool> abandoned{false};
  std::function<void(std::shared_ptr<Call>)> body;
};

template <class T>
std::expected<T, std::string> on_main(std::function<void(std::shared_ptr<Call<T>>)> body, std::string_view what,
                                     std::chrono::seconds limit = LIMIT) {
  if (g_main_context_is_owner(g_main_context_default()))
    return std::unexpected(fmt::format("the clipboard cannot be {} from the main thread", what));
  auto call = std::make_shared<Call<T>>();
  call->body = std::move(body);
  auto answer = call->reply.get_future();
  auto* held = new std::shared_ptr<Call<T>>(call);
  auto& clock = timing::clock();
  const auto deadline = clock.steady_now() + limit;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call<T>>*>(data);
        c->body(c);
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Call<T>>*>(data); });
  while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (clock.steady_now() >= deadline) {
      call->abandoned = true;
      return std::unexpected(fmt::format("the clipboard did not answer within {} seconds", limit.count()));
    }
  }
  return answer.get();
}

GdkAtom atom_of(Selection which) {
  return which == Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
}

std::string atom_name(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// The selection protocol's own targets, which GTK answers itself for what it serves, and targets that
// name server resources of the former owner (gone with it, or never ours to hand out).
constexpr std::string_view NOT_CONTENTS[] = {
    "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
    "PIXMAP",  "BITMAP",   "DRAWABLE",  "COLORMAP",
};

bool is_contents(std::string_view target) {
  for (auto t : NOT_CONTENTS)
    if (t == target) return false;
  return !target.starts_with("INSERT_");
}

// Offered beside a passing text: clipboard managers that see one of these keep the contents out of
// their history. KDE's mark for a password manager's copies, which Klipper and newer managers honour,
// and CopyQ's own (CopyQ 6.4 kept every dictated text in its history without it, none with it).
// Parcellite 1.2 and Xfce's clipman 1.6 honour neither, nor any other mark that was tried.
struct Hint {
  const char* target;
  std::string_view data;
};
constexpr Hint PASSING_HINTS[] = {
    {"x-kde-passwordManagerHint", "secret"},
    {"application/x-copyq-hidden", "1"},
};
constexpr guint TEXT_INFO = 0;  // a hint's info is 1 + its index

// Fetches of the texts this program wrote, by the X clients (resource-id bases) of the requestor's window
// and of the windows it sits in. The server hands out one base per client slot, so the map is bounded by
// its number of clients.
class FetchLog {
 public:
  void set_mask(std::uint64_t mask) { mask_ = mask; }
  // `windows`: the requestor's window, then the windows it lies in, outwards
  void note(const std::vector<std::uint64_t>& windows) {
    std::lock_guard lock(mu_);
    ++all_;
    const auto mask = mask_.load();
    if (!mask) return;
    std::vector<std::uint64_t> clients;
    for (auto w : windows) {
      const auto base = w & ~mask;
      if (std::find(clients.begin(), clients.end(), base) == clients.end()) clients.push_back(base);
    }
    for (auto base : clients) ++by_client_[base];
  }
  ClipboardFetches count(std::uint64_t window) const {
    std::lock_guard lock(mu_);
    ClipboardFetches f{.all = all_};
    if (window != 0 && mask_) {
      auto it = by_client_.find(window & ~mask_.load());
      f.by_window = it == by_client_.end() ? 0 : it->second;
    }
    return f;
  }

 private:
  std::atomic<std::uint64_t> mask_{0};  // 0: not known (not on X)
  mutable std::mutex mu_;
  std::uint64_t all_ = 0;
  std::map<std::uint64_t, std::uint64_t> by_client_;
};

// How far up from the requestor's window its containers are looked for: a program embedded in another's
// window (a terminal inside a tabbing container) sits a few levels down, under the window manager's frame.
constexpr int CONTAINERS_LIMIT = 16;

// The X window that asked for what GTK is serving right now, when the request came from another client,
// and the windows it lies in up to the root: the fetch counts for the programs that own them too, so a
// program embedded in the window in front is that window's program as far as a paste goes.
std::vector<std::uint64_t> current_requestor() {
  GdkEvent* event = gtk_get_current_event();
  if (!event) return {};
  std::vector<std::uint64_t> windows;
  if (event->type == GDK_SELECTION_REQUEST && event->selection.requestor &&
      GDK_IS_X11_WINDOW(event->selection.requestor))
    windows.push_back(gdk_x11_window_get_xid(event->selection.requestor));
  gdk_event_free(event);
  GdkDisplay* display = gdk_display_get_default();
  if (windows.empty() || !GDK_IS_X11_DISPLAY(display)) return windows;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);  // the requestor may be gone already
  for (int level = 0; level < CONTAINERS_LIMIT; ++level) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, static_cast<Window>(windows.back()), &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == None || parent == root) break;
    windows.push_back(parent);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return windows;
}

// A text this program wrote on a selection; `held` until GTK tells that another owner took the selection
// (another program's copy, or anything this program puts there after it).
struct Written {
  std::string text;
  std::shared_ptr<FetchLog> fetches;
  bool held = true;
};

// The facility's state, shared with what GTK holds (main thread only, but for the fetch log).
struct State {
  std::shared_ptr<FetchLog> fetches = std::make_shared<FetchLog>();
  std::array<std::shared_ptr<Written>, 2> written;  // by Selection
};

// Whether the X server names a window of this program as the selection's owner: a SelectionClear that
// GTK has not handled yet does not hide another program's copy.
bool x_owner_is_ours(Selection which) {
  return gdk_selection_owner_get_for_display(gdk_display_get_default(), atom_of(which)) != nullptr;
}

bool has_x_owner(Selection which) {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return true;  // asking the owner tells
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), gdk_x11_atom_to_xatom_for_display(
                                                               display, atom_of(which))) != None;
}

std::uint64_t client_mask() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return 0;
  return xcb_get_setup(XGetXCBConnection(GDK_DISPLAY_XDISPLAY(display)))->resource_id_mask;
}

using SaveResult = std::expected<ClipboardContents, ClipboardSaveFailure>;

// One save under way on the main thread: the targets asked for one after the other. An owner may answer
// at once, inside the request (GTK does so for what this program owns), so the next request is made by
// the loop in pump, never from within an answer.
struct Saving {
  std::shared_ptr<Call<SaveResult>> call;
  Selection which = Selection::clipboard;
  std::size_t cap = 0;
  std::vector<GdkAtom> targets;
  std::size_t next = 0;
  ClipboardContents got;
  std::size_t total = 0;
  bool waiting = false, pumping = false, done = false;

  void finish(SaveResult r) {
    if (done) return;
    done = true;
    call->reply.set_value(std::move(r));
  }
};

void pump(const std::shared_ptr<Saving>& s);

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  auto s = std::move(*static_cast<std::shared_ptr<Saving>*>(user));
  delete static_cast<std::shared_ptr<Saving>*>(user);
  s->waiting = false;
  if (s->done) return;
  const gint length = data ? gtk_selection_data_get_length(data) : -1;
  if (length >= 0) {  // else the owner refused that target: it cannot be offered back
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    s->total += static_cast<std::size_t>(length);
    if (s->total > s->cap) {
      s->finish(std::unexpected(ClipboardSaveFailure{
          .too_large = true,
          .detail = fmt::format("its forms pass {} bytes ({} is {} bytes)", s->cap,
                                atom_name(s->targets[s->next - 1]), length)}));
      return;
    }
    s->got.forms.push_back(ClipboardForm{
        .target = atom_name(s->targets[s->next - 1]),
        .type = atom_name(gtk_selection_data_get_data_type(data)),
        .format = gtk_selection_data_get_format(data),
        .bytes = bytes ? std::string(bytes, static_cast<std::size_t>(length)) : std::string(),
    });
  }
  pump(s);
}

void pump(const std::shared_ptr<Saving>& s) {
  if (s->pumping) return;  // answered inside the request below: its loop goes on
  s->pumping = true;
  while (!s->waiting && !s->done) {
    if (s->call->abandoned) {
      s->done = true;
      break;
    }
    if (s->next == s->targets.size()) {
      s->finish(std::move(s->got));
      break;
    }
    s->waiting = true;
    gtk_clipboard_request_contents(gtk_clipboard_get(atom_of(s->which)), s->targets[s->next++], on_contents,
                                   new std::shared_ptr<Saving>(s));
  }
  s->pumping = false;
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint n, gpointer user) {
  auto s = std::move(*static_cast<std::shared_ptr<Saving>*>(user));
  delete static_cast<std::shared_ptr<Saving>*>(user);
  if (n < 0 || !atoms) {
    s->finish(std::unexpected(ClipboardSaveFailure{.detail = "its owner did not say what it holds"}));
    return;
  }
  for (gint i = 0; i < n; ++i)
    if (is_contents(atom_name(atoms[i]))) s->targets.push_back(atoms[i]);
  pump(s);
}

class GtkBoard final : public Clipboard {
 public:
  std::optional<ClipboardFetches> fetches(std::uint64_t window) override { return state_->fetches->count(window); }

  std::expected<ClipboardContents, ClipboardSaveFailure> save(Selection which, std::size_t cap) override {
    auto r = on_main<SaveResult>(
        [which, cap](std::shared_ptr<Call<SaveResult>> call) {
          auto s = std::make_shared<Saving>();
          s->call = std::move(call);
          s->which = which;
          s->cap = cap;
          if (!has_x_owner(which)) return s->finish(ClipboardContents{});
          gtk_clipboard_request_targets(gtk_clipboard_get(atom_of(which)), on_targets,
                                        new std::shared_ptr<Saving>(s));
        },
        "read", SAVE_LIMIT);
    if (!r) return std::unexpected(ClipboardSaveFailure{.detail = r.error()});
    return std::move(*r);
  }

  std::expected<void, std::string> write_text(std::string_view text, Selection which, Keeping keeping) override {
    std::string copy(text);
    auto r = on_main<bool>(
        [copy, which, keeping, state = state_](std::shared_ptr<Call<bool>> call) {
          state->fetches->set_mask(client_mask());
          GtkClipboard* board = gtk_clipboard_get(atom_of(which));
          // Served by hand (not gtk_clipboard_set_text) so that each fetch of the text is counted.
          GtkTargetList* list = gtk_target_list_new(nullptr, 0);
          gtk_target_list_add_text_targets(list, TEXT_INFO);
          if (keeping == Keeping::passing)
            for (guint i = 0; i < std::size(PASSING_HINTS); ++i)
              gtk_target_list_add(list, gdk_atom_intern_static_string(PASSING_HINTS[i].target), 0, 1 + i);
          gint n = 0;
          GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
          gtk_target_list_unref(list);
          auto written = std::make_shared<Written>(Written{.text = copy, .fetches = state->fetches});
          auto* owner = new std::shared_ptr<Written>(written);
          const gboolean owned = gtk_clipboard_set_with_data(
              board, targets, static_cast<guint>(n),
              [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
                const auto& w = **static_cast<std::shared_ptr<Written>*>(user);
                if (info == TEXT_INFO) {
                  gtk_selection_data_set_text(data, w.text.data(), static_cast<gint>(w.text.size()));
                  w.fetches->note(current_requestor());
                } else if (info - 1 < std::size(PASSING_HINTS)) {
                  const auto& hint = PASSING_HINTS[info - 1];
                  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                         reinterpret_cast<const guchar*>(hint.data.data()),
                                         static_cast<gint>(hint.data.size()));
                }
              },
              [](GtkClipboard*, gpointer user) {
                auto* w = static_cast<std::shared_ptr<Written>*>(user);
                (*w)->held = false;
                delete w;
              },
              owner);
          gtk_target_table_free(targets, n);
          if (!owned) delete owner;  // GTK keeps it only when it took the selection
          else state->written[static_cast<std::size_t>(which)] = std::move(written);
          // a clipboard manager, where there is one, keeps a lasting text after this program ends
          if (owned && which == Selection::clipboard && keeping == Keeping::lasting)
            gtk_clipboard_set_can_store(board, nullptr, 0);
          call->reply.set_value(owned != FALSE);
        },
        "written");
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(std::string("the clipboard could not be taken"));
    return {};
  }

  std::expected<Restored, std::string> restore(Selection which, ClipboardContents contents) override {
    using R = std::expected<Restored, std::string>;
    auto held = std::make_shared<const ClipboardContents>(std::move(contents));
    auto r = on_main<R>(
        [which, held, state = state_](std::shared_ptr<Call<R>> call) {
          const auto& written = state->written[static_cast<std::size_t>(which)];
          if (!written || !written->held || !x_owner_is_ours(which))
            return call->reply.set_value(Restored::left_to_new_owner);
          GtkClipboard* board = gtk_clipboard_get(atom_of(which));
          if (held->forms.empty()) {
            gtk_clipboard_clear(board);
            return call->reply.set_value(Restored::done);
          }
          std::vector<GtkTargetEntry> targets;
          for (std::size_t i = 0; i < held->forms.size(); ++i)
            targets.push_back(GtkTargetEntry{const_cast<gchar*>(held->forms[i].target.c_str()), 0,
                                             static_cast<guint>(i)});
          auto* owner = new std::shared_ptr<const ClipboardContents>(held);
          const gboolean owned = gtk_clipboard_set_with_data(
              board, targets.data(), static_cast<guint>(targets.size()),
              [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
                const auto& c = **static_cast<std::shared_ptr<const ClipboardContents>*>(user);
                if (info >= c.forms.size()) return;
                const auto& f = c.forms[info];
                gtk_selection_data_set(data, gdk_atom_intern(f.type.c_str(), FALSE), f.format,
                                       reinterpret_cast<const guchar*>(f.bytes.data()),
                                       static_cast<gint>(f.bytes.size()));
              },
              [](GtkClipboard*, gpointer user) { delete static_cast<std::shared_ptr<const ClipboardContents>*>(user); },
              owner);
          if (!owned) {
            delete owner;
            return call->reply.set_value(std::unexpected(std::string("the clipboard could not be taken")));
          }
          // the former contents are this program's own now: a clipboard manager may keep them at its exit
          if (which == Selection::clipboard) gtk_clipboard_set_can_store(board, nullptr, 0);
          call->reply.set_value(Restored::done);
        },
        "written");
    if (!r) return std::unexpected(r.error());
    return *r;
  }

 private:
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard() { return std::make_unique<GtkBoard>(); }

}  // namespace os
