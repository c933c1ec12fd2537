#include "os/secrets_linux.hpp"

#include <libsecret/secret.h>

#include <memory>

#include <fmt/format.h>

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

std::string take_error(GError* error, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

std::expected<Ref<SecretService>, std::string> service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!s) return std::unexpected(take_error(error, "the Secret Service cannot be reached"));
  return Ref<SecretService>(s);
}

std::unique_ptr<GHashTable, HashUnref> attributes(std::string_view svc, std::string_view account) {
  std::string s(svc), a(account);
  return std::unique_ptr<GHashTable, HashUnref>(
      secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
}

// Every item with these attributes, locked ones included; nothing is unlocked or loaded.
std::expected<std::unique_ptr<GList, ListFree>, std::string> find(SecretService* s, std::string_view svc,
                                                                    std::string_view account) {
  auto attrs = attributes(svc, account);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(s, schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error) return std::unexpected(take_error(error, "the Secret Service search failed"));
  return std::unique_ptr<GList, ListFree>(items);
}

// The default keyring, when it exists and is unlocked. Creating or unlocking it would ask the user.
std::expected<Ref<SecretCollection>, std::string> default_collection(SecretService* s) {
  GError* error = nullptr;
  SecretCollection* c =
      secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) return std::unexpected(take_error(error, "the default keyring cannot be read"));
  if (!c) return std::unexpected(std::string("there is no default keyring"));
  Ref<SecretCollection> ref(c);
  if (secret_collection_get_locked(c)) return std::unexpected(std::string("the default keyring is locked"));
  return ref;
}

class LinuxSecrets final : public Secrets {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view svc,
                                                              std::string_view account) override {
    auto s = service();
    if (!s) return std::unexpected(s.error());
    auto items = find(s->get(), svc, account);
    if (!items) return std::unexpected(items.error());
    bool saw_locked = false;
    for (GList* l = items->get(); l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        saw_locked = true;
        continue;
      }
      GError* error = nullptr;
      if (!secret_item_load_secret_sync(item, nullptr, &error)) {
        return std::unexpected(take_error(error, "the secret could not be loaded"));
      }
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value) return std::unexpected(std::string("the secret could not be loaded"));
      gsize len = 0;
      const gchar* data = secret_value_get(value.get(), &len);
      return std::optional<std::string>(std::string(data, len));
    }
    if (saw_locked) return std::unexpected(std::string("the keyring holding the secret is locked"));
    // Nothing found: in a locked keyring that may only mean the search could not look inside.
    auto c = default_collection(s->get());
    if (!c && c.error() != "there is no default keyring") return std::unexpected(c.error());
    return std::optional<std::string>();
  }

  std::expected<void, std::string> store(std::string_view svc, std::string_view account,
                                         std::string_view data) override {
    auto s = service();
    if (!s) return std::unexpected(s.error());
    auto items = find(s->get(), svc, account);
    if (!items) return std::unexpected(items.error());
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(data.data(), static_cast<gssize>(data.size()),
                                                                    "text/plain"));
    // An existing item keeps its place and gets the new data.
    for (GList* l = items->get(); l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) return std::unexpected(std::string("the keyring holding the secret is locked"));
      GError* error = nullptr;
      if (!secret_item_set_secret_sync(item, value.get(), nullptr, &error)) {
        return std::unexpected(take_error(error, "the secret could not be replaced"));
      }
      return {};
    }
    auto c = default_collection(s->get());
    if (!c) return std::unexpected(c.error());
    auto attrs = attributes(svc, account);
    std::string label(svc);
    GError* error = nullptr;
    SecretItem* item = secret_item_create_sync(c->get(), schema(), attrs.get(), label.c_str(), value.get(),
                                               SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    if (!item) return std::unexpected(take_error(error, "the secret could not be stored"));
    g_object_unref(item);
    return {};
  }

  std::expected<void, std::string> remove(std::string_view svc, std::string_view account) override {
    auto s = service();
    if (!s) return std::unexpected(s.error());
    auto items = find(s->get(), svc, account);
    if (!items) return std::unexpected(items.error());
    for (GList* l = items->get(); l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) return std::unexpected(std::string("the keyring holding the secret is locked"));
      GError* error = nullptr;
      if (!secret_item_delete_sync(item, nullptr, &error)) {
        return std::unexpected(take_error(error, "the secret could not be deleted"));
      }
    }
    return {};
  }
};

}  // namespace

Secrets& linux_secrets() {
  static LinuxSecrets s;
  return s;
}

}  // namespace os
