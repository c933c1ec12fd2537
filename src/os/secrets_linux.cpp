#include "os/secrets_linux.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "core/timing.hpp"

namespace os {
namespace {

// Items carry two attributes, service and account; the schema name is not matched, so any item with
// those attributes counts, whoever wrote it.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.zandorvine.app.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct GObjectUnref {
  void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, GObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const { if (t) g_hash_table_unref(t); }
};
struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { if (v) secret_value_unref(v); }
};

// How long one call may take. A Secret Service that is there answers in milliseconds; one that takes calls
// and never answers would otherwise hold the caller for two D-Bus time-outs of 25 s.
constexpr std::chrono::seconds kLimit{3};
constexpr std::string_view kSilent = "the Secret Service did not answer within 3 s";

// Runs one call's D-Bus work on a thread of its own, so that no caller (the GTK main thread among them)
// ever runs a Secret Service call, and gives up at the limit, on the injectable clock: the work is
// cancelled, its thread joined, and the call answers kSilent.
template <class T>
std::expected<T, std::string> limited(const std::function<std::expected<T, std::string>(GCancellable*)>& work) {
  std::unique_ptr<GCancellable, void (*)(gpointer)> cancel(g_cancellable_new(), g_object_unref);
  std::optional<std::expected<T, std::string>> result;
  std::stop_source finished;
  bool timed_out = false;
  {
    std::jthread worker([&] {
      result.emplace(work(cancel.get()));
      finished.request_stop();
    });
    const auto deadline = timing::clock().steady_now() + kLimit;
    timed_out = timing::clock().sleep_until(deadline, finished.get_token());
    if (timed_out) g_cancellable_cancel(cancel.get());
  }  // joined: a cancelled call returns at once
  if (timed_out && (!result || !*result)) return std::unexpected(std::string(kSilent));
  return std::move(*result);
}

std::string secret_error(GError* error, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

std::expected<Ref<SecretService>, std::string> service(GCancellable* cancel) {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &error);
  if (!s) return std::unexpected(secret_error(error, "the Secret Service cannot be reached"));
  return Ref<SecretService>(s);
}

std::unique_ptr<GHashTable, HashUnref> attributes(std::string_view svc, std::string_view account) {
  std::string s(svc), a(account);
  return std::unique_ptr<GHashTable, HashUnref>(
      secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
}

// Every item with these attributes, locked ones included; nothing is unlocked or loaded.
std::expected<std::unique_ptr<GList, ListFree>, std::string> find(SecretService* s, std::string_view svc,
                                                                    std::string_view account, GCancellable* cancel) {
  auto attrs = attributes(svc, account);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(s, schema(), attrs.get(), SECRET_SEARCH_ALL, cancel, &error);
  if (error) return std::unexpected(secret_error(error, "the Secret Service search failed"));
  return std::unique_ptr<GList, ListFree>(items);
}

// The default keyring, when it exists and is unlocked. Creating or unlocking it would ask the user.
std::expected<Ref<SecretCollection>, std::string> default_collection(SecretService* s, GCancellable* cancel) {
  GError* error = nullptr;
  SecretCollection* c =
      secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &error);
  if (error) return std::unexpected(secret_error(error, "the default keyring cannot be read"));
  if (!c) return std::unexpected(std::string("there is no default keyring"));
  Ref<SecretCollection> ref(c);
  if (secret_collection_get_locked(c)) return std::unexpected(std::string("the default keyring is locked"));
  return ref;
}

class LinuxSecrets final : public Secrets {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view svc,
                                                              std::string_view account) override {
    return limited<std::optional<std::string>>([&](GCancellable* cancel) { return read_now(svc, account, cancel); });
  }

  std::expected<void, std::string> store(std::string_view svc, std::string_view account,
                                         std::string_view data) override {
    return limited<void>([&](GCancellable* cancel) { return store_now(svc, account, data, cancel); });
  }

  std::expected<void, std::string> remove(std::string_view svc, std::string_view account) override {
    return limited<void>([&](GCancellable* cancel) { return remove_now(svc, account, cancel); });
  }

  std::optional<std::string> manager_name() override { return keyring_manager_name(desktop_data_dirs()); }

 private:
  static std::expected<std::optional<std::string>, std::string> read_now(std::string_view svc,
                                                                         std::string_view account,
                                                                         GCancellable* cancel) {
    auto s = service(cancel);
    if (!s) return std::unexpected(s.error());
    auto items = find(s->get(), svc, account, cancel);
    if (!items) return std::unexpected(items.error());
    bool saw_locked = false;
    for (GList* l = items->get(); l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        saw_locked = true;
        continue;
      }
      GError* error = nullptr;
      if (!secret_item_load_secret_sync(item, cancel, &error)) {
        return std::unexpected(secret_error(error, "the secret could not be loaded"));
      }
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value) return std::unexpected(std::string("the secret could not be loaded"));
      gsize len = 0;
      const gchar* data = secret_value_get(value.get(), &len);
      return std::optional<std::string>(std::string(data, len));
    }
    if (saw_locked) return std::unexpected(std::string("the keyring holding the secret is locked"));
    // Nothing found: in a locked keyring that may only mean the search could not look inside.
    auto c = default_collection(s->get(), cancel);
    if (!c && c.error() != "there is no default keyring") return std::unexpected(c.error());
    return std::optional<std::string>();
  }

  static std::expected<void, std::string> store_now(std::string_view svc, std::string_view account,
                                                    std::string_view data, GCancellable* cancel) {
    auto s = service(cancel);
    if (!s) return std::unexpected(s.error());
    auto items = find(s->get(), svc, account, cancel);
    if (!items) return std::unexpected(items.error());
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(data.data(), static_cast<gssize>(data.size()),
                                                                    "text/plain"));
    // An existing item keeps its place and gets the new data.
    for (GList* l = items->get(); l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) return std::unexpected(std::string("the keyring holding the secret is locked"));
      GError* error = nullptr;
      if (!secret_item_set_secret_sync(item, value.get(), cancel, &error)) {
        return std::unexpected(secret_error(error, "the secret could not be replaced"));
      }
      return {};
    }
    auto c = default_collection(s->get(), cancel);
    if (!c) return std::unexpected(c.error());
    auto attrs = attributes(svc, account);
    std::string label(svc);
    GError* error = nullptr;
    SecretItem* item = secret_item_create_sync(c->get(), schema(), attrs.get(), label.c_str(), value.get(),
                                               SECRET_ITEM_CREATE_REPLACE, cancel, &error);
    if (!item) return std::unexpected(secret_error(error, "the secret could not be stored"));
    g_object_unref(item);
    return {};
  }

  static std::expected<void, std::string> remove_now(std::string_view svc, std::string_view account,
                                                     GCancellable* cancel) {
    auto s = service(cancel);
    if (!s) return std::unexpected(s.error());
    auto items = find(s->get(), svc, account, cancel);
    if (!items) return std::unexpected(items.error());
    for (GList* l = items->get(); l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) return std::unexpected(std::string("the keyring holding the secret is locked"));
      GError* error = nullptr;
      if (!secret_item_delete_sync(item, cancel, &error)) {
        return std::unexpected(secret_error(error, "the secret could not be deleted"));
      }
    }
    return {};
  }
};

// Name= of the [Desktop Entry] group; nothing for an entry marked Hidden (a user's way of removing it).
std::optional<std::string> desktop_entry_name(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line, name;
  bool in_entry = false, hidden = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    if (line.starts_with("Name=")) name = line.substr(5);
    if (line == "Hidden=true") hidden = true;
  }
  if (hidden || name.empty()) return std::nullopt;
  return name;
}

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path();
}

}  // namespace

Secrets& linux_secrets() {
  static LinuxSecrets s;
  return s;
}

std::vector<std::filesystem::path> desktop_data_dirs() {
  std::vector<std::filesystem::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home == '/') dirs.emplace_back(data_home);
  else if (auto home = home_dir(); !home.empty()) dirs.push_back(home / ".local/share");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (dir.starts_with('/')) dirs.emplace_back(dir);  // relative entries are ignored, as the desktop does
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return dirs;
}

std::optional<std::string> keyring_manager_name(const std::vector<std::filesystem::path>& data_dirs) {
  // The desktop's keyring manager under its current and its older desktop-file id.
  static constexpr std::string_view IDS[] = {"org.gnome.seahorse.Application.desktop", "seahorse.desktop"};
  for (const auto& dir : data_dirs) {
    for (auto id : IDS) {
      const auto file = dir / "applications" / id;
      std::error_code ec;
      // The first folder holding the entry decides, even when it hides it.
      if (std::filesystem::exists(file, ec)) return desktop_entry_name(file);
    }
  }
  return std::nullopt;
}

}  // namespace os
