/*
 * Swaps the tokens of a settings record for references into the platform's secret store, and turns
 * references back into tokens. Saving runs from store_all through encrypt_secret to
 * keychain::store; reading runs from resolve_all through resolve to read_entry. Both paths meet in
 * one process-wide cache, which remembers failures as well as tokens. After a save,
 * drop_unreferenced compares the old and new records in their stored forms and removes the items
 * no slot names any more.
 */
#include "core/config_tokens.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/debug_log.hpp"
#include "os/os.hpp"
#include "core/text.hpp"

namespace config {

// The account follows from the token's bytes alone, so equal tokens share one item and a changed
// token gets a new account instead of overwriting the old item.
std::string account_for(std::string_view token) {
  const std::string md = crypto::sha256(token);
  std::string hex;
  hex.reserve(md.size() * 2);
  for (unsigned char c : md) hex += fmt::format("{:02x}", c);
  return hex;
}

namespace keychain {
namespace {

struct Entry {
  std::expected<std::string, std::string> result;
  bool unreachable = false;  // the store could not be asked (locked or absent), as opposed to no such item
};

struct CacheState {
  std::map<std::string, Entry, std::less<>> entries;
  // Set by a failed store and blocks further calls to store a token; reads do not look at it.
  std::optional<std::string> store_failure;
};

// The one credential cache. Its mutex is held across every secret store call, so those calls never
// overlap in this process.
struct CredentialCache {
  // Not recursive: code that runs while it is held must not call back into the functions of this
  // cache.
  std::mutex mu;
  CacheState state;
};

CredentialCache& CACHE() {
  static CredentialCache c;
  return c;
}

// The read with why it failed (tokens::resolve tells a store that cannot be asked from a missing item).
Entry read_entry(std::string_view account) {
  auto& cache = CACHE();
  std::lock_guard lock(cache.mu);
  // A cached failure is answered here as well, so a locked store is not asked again for this
  // account until the entry is dropped.
  if (auto it = cache.state.entries.find(account); it != cache.state.entries.end()) return it->second;
  auto r = tokens::guarded([&]() -> std::expected<std::optional<std::string>, std::string> {
    return os::backend().secrets.read(SERVICE, account);
  });
  Entry e;
  // An error means the store could not be asked, while an empty optional means it answered that
  // there is no such item; only the first marks the entry unreachable.
  if (!r) {
    debug_log::log(fmt::format("[config] secret store unavailable: {}", r.error()));
    e.result = std::unexpected(std::string(NOT_SILENT));
    e.unreachable = true;
  } else if (!*r) {
    e.result = std::unexpected(std::string(READ_FAILED));
  } else if (!text::valid_utf8(**r)) {
    e.result = std::unexpected(std::string(BAD_ENCODING));
  } else {
    e.result = std::move(**r);
  }
  cache.state.entries.insert_or_assign(std::string(account), e);
  return e;
}

}  // namespace

std::expected<std::string, std::string> read(std::string_view account) { return read_entry(account).result; }

Status store(std::string_view account, std::string_view token) {
  auto& cache = CACHE();
  std::lock_guard lock(cache.mu);
  // Comes before the latch test, so saving a record whose tokens are already cached still succeeds
  // after another token failed to store.
  if (auto it = cache.state.entries.find(account);
      it != cache.state.entries.end() && it->second.result && *it->second.result == token) {
    return {};
  }
  if (cache.state.store_failure) return std::unexpected(*cache.state.store_failure);
  auto r = tokens::guarded([&]() -> Status { return os::backend().secrets.store(SERVICE, account, token); });
  if (!r) {
    debug_log::log(fmt::format("[config] secret store refused a token: {}", r.error()));
    cache.state.store_failure = std::string(STORE_FAILED);
    return std::unexpected(std::string(STORE_FAILED));
  }
  // Also replaces a failure cached by an earlier read of this account, which would otherwise keep
  // hiding the stored token.
  cache.state.entries.insert_or_assign(std::string(account), Entry{std::string(token), false});
  return {};
}

void remove(std::string_view account) {
  auto& cache = CACHE();
  std::lock_guard lock(cache.mu);
  // The cache entry goes first and the store's answer is ignored, so even if the removal fails,
  // the next read asks the store afresh.
  if (auto it = cache.state.entries.find(account); it != cache.state.entries.end()) cache.state.entries.erase(it);
  (void)tokens::guarded([&]() -> Status { return os::backend().secrets.remove(SERVICE, account); });
}

void forget_failures() {
  auto& cache = CACHE();
  std::lock_guard lock(cache.mu);
  // Tokens read successfully stay cached; only the failures and the latch go, so the next call
  // tries the store again.
  std::erase_if(cache.state.entries, [](const auto& kv) { return !kv.second.result; });
  cache.state.store_failure.reset();
}

void reset_cache() {
  auto& cache = CACHE();
  std::lock_guard lock(cache.mu);
  cache.state = {};
}

}  // namespace keychain

std::expected<std::string, std::string> encrypt_secret(std::string_view token) {
  if (token.empty()) return std::string();
  auto account = account_for(token);
  if (auto s = keychain::store(account, token); !s) return std::unexpected(s.error());
  return std::string(REFERENCE_PREFIX) + account;
}

namespace tokens {

Resolution resolve(std::string_view stored) {
  if (stored.empty()) return {Decoded{}, false};
  // Refused by its prefix without asking the secret store; otherwise the fall-through below would
  // take it for a plain token.
  if (stored.starts_with("dpapi:")) return {std::unexpected(std::string(keychain::OTHER_PLATFORM)), false};
  if (stored.starts_with(REFERENCE_PREFIX)) {
    auto e = keychain::read_entry(stored.substr(REFERENCE_PREFIX.size()));
    if (!e.result) return {std::unexpected(e.result.error()), e.unreachable};
    return {Decoded{*e.result, true}, false};
  }
  return {Decoded{std::string(stored), false}, false};
}

std::expected<Resolved, std::string> resolve_all(const Config& stored) {
  Resolved out;
  for (std::size_t i = 0; i < SLOTS.size(); ++i) {
    auto r = resolve(stored.*SLOTS[i].field);
    if (!r.decoded) return std::unexpected(std::move(r.decoded.error()));
    // Reports a non-empty token found in plain, so that the caller can tell it still has to be
    // moved into the secret store.
    if (!r.decoded->is_reference && !r.decoded->token.empty()) out.plain = true;
    out.values[i] = std::move(r.decoded->token);
  }
  return out;
}

void put(Config& c, Values&& values) {
  for (std::size_t i = 0; i < SLOTS.size(); ++i) c.*SLOTS[i].field = std::move(values[i]);
}

void clear(Config& c, bool with_expiry) {
  for (const auto& slot : SLOTS) {
    (c.*slot.field).clear();
    // The two calendar slots share one expiry field, so it is zeroed twice, to no effect.
    if (with_expiry && slot.expires_at) c.*slot.expires_at = 0;
  }
}

Status store_all(Config& c, const Flags& verbatim) {
  for (std::size_t i = 0; i < SLOTS.size(); ++i) {
    // Without this skip, a slot holding "keychain:<account>" would have that text hashed and
    // stored as if it were a token. A failure further on leaves the earlier slots already turned
    // into references, so c is then a mix of both forms.
    if (verbatim[i]) continue;
    auto s = encrypt_secret(c.*SLOTS[i].field);
    if (!s) return std::unexpected(s.error());
    c.*SLOTS[i].field = std::move(*s);
  }
  return {};
}

void drop_unreferenced(const Config& previous, const Config& now) {
  for (const auto& slot : SLOTS) {
    const std::string& old = previous.*slot.field;
    if (!old.starts_with(REFERENCE_PREFIX)) continue;
    // Looks through every slot, not just the same one, because two slots with equal tokens share
    // an item: it stays until the last reference is gone.
    const bool still = std::any_of(SLOTS.begin(), SLOTS.end(), [&](const Slot& s) { return now.*s.field == old; });
    if (!still) keychain::remove(std::string_view(old).substr(REFERENCE_PREFIX.size()));
  }
}

}  // namespace tokens

std::expected<Decoded, std::string> decode_secret(std::string_view stored) { return tokens::resolve(stored).decoded; }

}  // namespace config
