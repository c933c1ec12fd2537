// The clipboard through GTK, whose clipboard lives on the main thread: every call is handed to the main
// context and awaited from the calling thread, with a time limit (a clipboard owner that never answers
// must not hang a paste). Calls from the main thread itself are refused: it would wait for itself.

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "os/linux.hpp"

namespace os {
namespace {

constexpr auto LIMIT = std::chrono::seconds(3);

// One call on the main context; the box outlives a caller that gave up waiting.
template <class T>
struct Call {
  std::promise<T> reply;
  std::function<void(std::shared_ptr<Call>)> body;
};

template <class T>
std::expected<T, std::string> on_main(std::function<void(std::shared_ptr<Call<T>>)> body, std::string_view what) {
  if (g_main_context_is_owner(g_main_context_default()))
    return std::unexpected(fmt::format("the clipboard cannot be {} from the main thread", what));
  auto call = std::make_shared<Call<T>>();
  call->body = std::move(body);
  auto answer = call->reply.get_future();
  auto* held = new std::shared_ptr<Call<T>>(call);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call<T>>*>(data);
        c->body(c);
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Call<T>>*>(data); });
  if (answer.wait_for(LIMIT) != std::future_status::ready)
    return std::unexpected(fmt::format("the clipboard did not answer within {} seconds", LIMIT.count()));
  return answer.get();
}

GdkAtom atom_of(Selection which) {
  return which == Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
}

// The text this program owns on a selection, with the count of fetches it shares with every text this
// program wrote; GTK frees it when another owner takes the selection.
struct Owned {
  std::string text;
  std::shared_ptr<std::atomic<std::uint64_t>> fetched;
};

class GtkClipboardText final : public Clipboard {
 public:
  std::optional<std::uint64_t> fetches() override { return fetched_->load(); }

  std::expected<std::optional<std::string>, std::string> read_text(Selection which) override {
    using T = std::optional<std::string>;
    return on_main<T>(
        [which](std::shared_ptr<Call<T>> call) {
          auto* keep = new std::shared_ptr<Call<T>>(std::move(call));
          gtk_clipboard_request_text(
              gtk_clipboard_get(atom_of(which)),
              [](GtkClipboard*, const gchar* text, gpointer data) {
                auto* c = static_cast<std::shared_ptr<Call<T>>*>(data);
                (*c)->reply.set_value(text ? T(std::string(text)) : T());
                delete c;
              },
              keep);
        },
        "read");
  }

  std::expected<void, std::string> write_text(std::string_view text, Selection which) override {
    std::string copy(text);
    auto r = on_main<bool>(
        [copy, which, fetched = fetched_](std::shared_ptr<Call<bool>> call) {
          GtkClipboard* board = gtk_clipboard_get(atom_of(which));
          // Served by hand (not gtk_clipboard_set_text) so that each fetch of the text is counted.
          GtkTargetList* list = gtk_target_list_new(nullptr, 0);
          gtk_target_list_add_text_targets(list, 0);
          gint n = 0;
          GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
          gtk_target_list_unref(list);
          auto* owner = new Owned{copy, fetched};
          const gboolean owned = gtk_clipboard_set_with_data(
              board, targets, static_cast<guint>(n),
              [](GtkClipboard*, GtkSelectionData* data, guint, gpointer user) {
                auto* o = static_cast<Owned*>(user);
                gtk_selection_data_set_text(data, o->text.data(), static_cast<gint>(o->text.size()));
                o->fetched->fetch_add(1);
              },
              [](GtkClipboard*, gpointer user) { delete static_cast<Owned*>(user); },
              owner);
          gtk_target_table_free(targets, n);
          if (!owned) delete owner;  // GTK keeps it only when it took the selection
          // a clipboard manager, where there is one, keeps the text after this program ends
          if (owned && which == Selection::clipboard) gtk_clipboard_set_can_store(board, nullptr, 0);
          call->reply.set_value(owned != FALSE);
        },
        "written");
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(std::string("the clipboard could not be taken"));
    return {};
  }

 private:
  const std::shared_ptr<std::atomic<std::uint64_t>> fetched_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard() { return std::make_unique<GtkClipboardText>(); }

}  // namespace os
