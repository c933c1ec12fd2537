#pragma once
// The tokens of the settings store: the table of token slots of the record, the references that stand for
// them in config.json ("keychain:<account>") and the cache of the secret store behind them.
//
// A token is one row of SLOTS: every reader, writer and command of the store goes through the table, so a
// new token is one more row.

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include "core/config_record.hpp"

namespace config {

// ---- credentials ----------------------------------------------------------------------------------

inline constexpr std::string_view REFERENCE_PREFIX = "keychain:";

// The account of a token: lowercase hex SHA-256 of its bytes.
std::string account_for(std::string_view token);

// Empty stays empty; any other token is put into the secret store and becomes "keychain:<account>".
std::expected<std::string, std::string> encrypt_secret(std::string_view token);

struct Decoded {
  std::string token;
  bool is_reference = false;
  bool operator==(const Decoded&) const = default;
};
std::expected<Decoded, std::string> decode_secret(std::string_view stored);

namespace keychain {

inline constexpr std::string_view SERVICE = "com.zandorvine.app";
inline constexpr std::string_view NOT_SILENT =
    "Keychain could not be accessed silently. Unlock your login Keychain, then choose Try again.";
inline constexpr std::string_view READ_FAILED = "Your saved sign-in could not be read from the Keychain. Sign in again.";
inline constexpr std::string_view BAD_ENCODING = "Invalid saved credential encoding";
inline constexpr std::string_view STORE_FAILED =
    "Your sign-in could not be saved to Keychain. Automatic retries are paused. Unlock your login Keychain, then "
    "choose Try again.";
inline constexpr std::string_view OTHER_PLATFORM = "These saved credentials belong to another platform. Sign in again.";

// Each result (token or failure) is cached per account for the life of the process; a failed store is
// latched and answers every later store that the cache cannot answer, until forget_failures.
std::expected<std::string, std::string> read(std::string_view account);
Status store(std::string_view account, std::string_view token);
void remove(std::string_view account);
void forget_failures();

}  // namespace keychain

}  // namespace config

namespace config::tokens {

struct Slot {
  std::string_view key;                // its key in config.json
  std::string Config::*field;
  // The expiry that belongs to the token, or null: zeroed with it when the tokens cannot be read, kept
  // with it by a sign-in that keeps the token.
  std::int64_t Config::*expires_at = nullptr;
  // A sign-in (save_session) replaces it; a slot it does not replace is kept across a sign-in, even while
  // the secret store cannot be asked.
  bool replaced_by_sign_in = false;
};

inline constexpr std::array<Slot, 4> SLOTS{{
    {"saved_access_token", &Config::saved_access_token, nullptr, true},
    {"saved_refresh_token", &Config::saved_refresh_token, nullptr, true},
    {"google_calendar_access_token", &Config::google_calendar_access_token, &Config::google_calendar_expires_at},
    {"google_calendar_refresh_token", &Config::google_calendar_refresh_token, &Config::google_calendar_expires_at},
}};

using Values = std::array<std::string, SLOTS.size()>;
using Flags = std::array<bool, SLOTS.size()>;

// A stored form (empty, plain, "keychain:<account>" or another platform's) read, with whether a failure
// was that the secret store could not be asked at all (locked or absent) rather than a missing item.
struct Resolution {
  std::expected<Decoded, std::string> decoded;
  bool unreachable = false;
};
Resolution resolve(std::string_view stored);

struct Resolved {
  Values values;
  bool plain = false;  // a token was kept in plain in the file
};
// Every slot of a stored record, in table order; the first that cannot be read stops it (the later ones
// are not asked) and answers its failure text.
std::expected<Resolved, std::string> resolve_all(const Config& stored);

void put(Config& c, Values&& values);
// Empties every slot; `with_expiry` also zeroes their expiries.
void clear(Config& c, bool with_expiry);

// Replaces every slot's token by its reference, storing it in the secret store; a slot marked `verbatim`
// already holds its stored form.
Status store_all(Config& c, const Flags& verbatim = {});
// Removes the items that `previous` referred to and `now` no longer does (both in their stored forms).
void drop_unreferenced(const Config& previous, const Config& now);

// A call of the platform layer (the secret store, the opener) that never throws: an exception becomes
// the failure text.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure of the secret store"));
  }
}

}  // namespace config::tokens
