// Settings: the settings record, start-up preferences and the stealth switch. Bodies in config.

#include "commands/handlers.hpp"

#include "core/config.hpp"

namespace commands::handlers {

using namespace keys;

// Reading can fail, so the error is passed on before the record is touched; dereferencing c
// without a value would be undefined behaviour.
Result load_config(const Args&, const Caller&) {
  auto c = config::load_config();
  if (!c) return std::unexpected(c.error());
  return answer(config::to_ordered(*c));
}
Result save_config(const Args& a, const Caller&) {
  auto c = config::config_from_value(a.raw(CONFIG));  // already checked by read_args
  // Still tested, because the conversion returns an expected value. Leaving here means save_config
  // is not called with a half-read record.
  if (!c) return std::unexpected(c.error());
  return unit(config::save_config(std::move(*c)));
}
Result load_startup_preferences(const Args&, const Caller&) {
  auto p = config::load_startup_preferences();
  if (!p) return std::unexpected(p.error());
  return answer(config::to_ordered(*p));
}
Result get_stealth_mode(const Args&, const Caller&) { return json(config::get_stealth_mode()); }
// Answers just from a kept value; nullopt means none is kept, which is not an error.
std::optional<Result> peek_stealth_mode(const Args&, const Caller&) {
  if (auto v = config::kept_stealth_mode()) return json(*v);
  return std::nullopt;
}
Result set_stealth_mode(const Args& a, const Caller&) { return unit(config::set_stealth_mode(a.boolean(ENABLED))); }

}  // namespace commands::handlers
