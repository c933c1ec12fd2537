/*
 * Turns the description's JSON text into an AppManifest and compares the versions it carries.
 * Control runs from manifest() to parse(), which refuses repeated keys, then to read_manifest(),
 * which hands each section to a reader built on Obj. Obj records the keys that were asked for, so
 * its done() belongs after the last read of a section. Sections depend on order: the service
 * origins are collected before the texts that refer to them, and the command sets before the
 * grants that name them. The readers report faults by throwing, and parse() turns those into its
 * error value.
 */
#include "core/app_manifest.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace app_manifest {

namespace {

using json = nlohmann::ordered_json;

// Reading stops at the first fault; the text says where.
struct Fault {
  std::string message;
};

// Unwinds out of however many nested readers are active, so they need no error returns of their
// own. Callers rely on it not returning: the code after a check uses the value as if the check had
// passed. Fault has no base class, so a handler for std::exception would not catch it; parse() has
// a handler of its own for it.
[[noreturn]] void fail(const std::string& path, std::string_view what) {
  throw Fault{fmt::format("{}: {}", path, what)};
}

bool is_note(std::string_view key) { return key.starts_with("//"); }

// A JSON object read key by key; done() refuses keys nobody asked for.
class Obj {
 public:
  Obj(const json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object()) fail(path_, "expected an object");
  }

  // Builds the dotted path used in messages: "width" under "windows[0]" gives "windows[0].width",
  // while a key of the root stands alone because the root's path is empty.
  std::string sub(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

  bool has(std::string_view key) const { return j_.contains(key); }

  // The single place where a key is marked as used; the typed readers below go through it. A
  // missing key is reported against the enclosing object, as in "windows[0]: missing field
  // `width`", since there is no value whose path could be named.
  const json& at(std::string_view key) {
    auto it = j_.find(key);
    if (it == j_.end()) fail(path_.empty() ? "description" : path_, fmt::format("missing field `{}`", key));
    used_.insert(std::string(key));
    return *it;
  }

  std::string str(std::string_view key) {
    const json& v = at(key);
    if (!v.is_string()) fail(sub(key), "expected a string");
    return v.get<std::string>();
  }

  bool boolean(std::string_view key) {
    const json& v = at(key);
    if (!v.is_boolean()) fail(sub(key), "expected true or false");
    return v.get<bool>();
  }

  int integer(std::string_view key) { return to_int(at(key), sub(key)); }

  // The opt_ readers take null as "unset", but the key itself still has to be written: at() fails
  // on an absent one before null is considered. This way an omission can't pass for a decision to
  // leave the default.
  std::optional<int> opt_int(std::string_view key) {
    const json& v = at(key);
    if (v.is_null()) return std::nullopt;
    return to_int(v, sub(key));
  }

  std::optional<bool> opt_bool(std::string_view key) {
    const json& v = at(key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_boolean()) fail(sub(key), "expected true, false or null");
    return v.get<bool>();
  }

  std::optional<std::string> opt_str(std::string_view key) {
    const json& v = at(key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) fail(sub(key), "expected a string or null");
    return v.get<std::string>();
  }

  std::vector<std::string> strings(std::string_view key) { return string_list(at(key), sub(key)); }

  // The child keeps its own record of used keys, so it needs its own done(). The parent's done()
  // only sees that this key was read, not what was left unread inside it.
  Obj obj(std::string_view key) { return Obj(at(key), sub(key)); }

  const json& raw() const { return j_; }
  const std::string& path() const { return path_; }

  // Compares the keys present with those recorded by at(), so calling it before the last read
  // would report a valid field as unknown.
  void done() const {
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (!used_.contains(it.key()) && !is_note(it.key())) fail(sub(it.key()), "unknown field");
    }
  }

  static std::vector<std::string> string_list(const json& v, const std::string& path) {
    if (!v.is_array()) fail(path, "expected a list of strings");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) fail(fmt::format("{}[{}]", path, i), "expected a string");
      out.push_back(v[i].get<std::string>());
    }
    return out;
  }

 private:
  // Accepts whole numbers from -1000000 to 1000000. A value written as 10.0 is refused too,
  // because the library stores it as floating point.
  static int to_int(const json& v, const std::string& path) {
    if (!v.is_number_integer()) fail(path, "expected an integer");
    constexpr std::int64_t limit = 1'000'000;  // logical points; anything larger is a typing slip
    // The unsigned case is tested in its own type first. Read as int64_t, 18446744073709551615
    // would wrap to -1 and pass the range test. Once the limit holds, the narrowing to int below
    // can't lose anything.
    bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::uint64_t(limit)
                                           : (v.get<std::int64_t>() >= -limit && v.get<std::int64_t>() <= limit);
    if (!in_range) fail(path, "out of range");
    return v.get<int>();
  }

  // A reference, not a copy: the parsed document must outlive each Obj made from it. parse() keeps
  // the root alive for the whole read.
  const json& j_;
  std::string path_;
  std::set<std::string> used_;
};

// Replaces each ${name} with the origin of that service.
std::string expand(const std::string& text, const std::map<std::string, std::string, std::less<>>& services,
                   const std::string& path) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = text.find("${", pos);
    if (start == std::string::npos) break;
    std::size_t end = text.find('}', start);
    if (end == std::string::npos) fail(path, "unterminated ${ reference");
    std::string name = text.substr(start + 2, end - start - 2);
    auto it = services.find(name);
    if (it == services.end()) fail(path, fmt::format("unknown service `{}`", name));
    out.append(text, pos, start - pos);
    out += it->second;
    pos = end + 1;
  }
  out.append(text, pos);
  return out;
}

Identity read_identity(Obj o) {
  Identity id;
  id.product_name = o.str("product_name");
  id.version = o.str("version");
  // Parsed here so that a malformed version fails the whole read with the path identity.version,
  // and later users can compare semver without handling errors.
  auto v = parse_semver(id.version);
  if (!v) fail(o.sub("version"), v.error());
  id.semver = *v;
  id.identifier = o.str("identifier");
  o.done();
  return id;
}

WindowSettings read_window(Obj o) {
  WindowSettings w;
  w.label = o.str("label");
  if (w.label.empty()) fail(o.sub("label"), "must not be empty");
  w.create = o.boolean("create");
  w.url = o.str("url");
  w.title = o.str("title");
  w.width = o.integer("width");
  w.height = o.integer("height");
  if (w.width <= 0 || w.height <= 0) fail(o.path(), "width and height must be positive");
  w.min_width = o.opt_int("min_width");
  w.min_height = o.opt_int("min_height");
  w.max_width = o.opt_int("max_width");
  w.max_height = o.opt_int("max_height");
  w.x = o.opt_int("x");
  w.y = o.opt_int("y");
  w.center = o.boolean("center");
  w.prevent_overflow = o.opt_bool("prevent_overflow");
  w.resizable = o.boolean("resizable");
  w.maximizable = o.boolean("maximizable");
  w.minimizable = o.boolean("minimizable");
  w.closable = o.boolean("closable");
  w.fullscreen = o.boolean("fullscreen");
  w.maximized = o.boolean("maximized");
  w.visible = o.boolean("visible");
  w.focus = o.boolean("focus");
  w.focusable = o.boolean("focusable");
  w.decorations = o.boolean("decorations");
  w.transparent = o.boolean("transparent");
  w.always_on_top = o.boolean("always_on_top");
  w.always_on_bottom = o.boolean("always_on_bottom");
  w.visible_on_all_workspaces = o.boolean("visible_on_all_workspaces");
  w.content_protected = o.boolean("content_protected");
  w.skip_taskbar = o.boolean("skip_taskbar");
  w.shadow = o.boolean("shadow");
  w.theme = o.opt_str("theme");
  if (w.theme && *w.theme != "light" && *w.theme != "dark") fail(o.sub("theme"), "expected light, dark or null");
  w.title_bar_style = o.str("title_bar_style");
  if (w.title_bar_style != "visible" && w.title_bar_style != "overlay") {
    fail(o.sub("title_bar_style"), "expected visible or overlay");
  }
  w.hidden_title = o.boolean("hidden_title");
  // Null leaves the position unset. Otherwise the same key is read again as an object, with both
  // coordinates required and its own check for stray keys.
  if (!o.at("traffic_light_position").is_null()) {
    Obj p = o.obj("traffic_light_position");
    w.traffic_light_position = Point{p.integer("x"), p.integer("y")};
    p.done();
  }
  w.accept_first_mouse = o.boolean("accept_first_mouse");
  w.background_color = o.opt_str("background_color");
  w.user_agent = o.opt_str("user_agent");
  w.drag_drop_enabled = o.boolean("drag_drop_enabled");
  w.zoom_hotkeys_enabled = o.boolean("zoom_hotkeys_enabled");
  w.browser_extensions_enabled = o.boolean("browser_extensions_enabled");
  w.incognito = o.boolean("incognito");
  w.use_https_scheme = o.boolean("use_https_scheme");
  w.devtools = o.opt_bool("devtools");
  o.done();
  return w;
}

// { "<plugin>": ["<command>", ...], ... } as full names, appended to `out` without repeats.
void read_commands(const json& v, const std::string& path, std::vector<std::string>& out) {
  // Made before the loop for its type check: iterating something other than an object would give
  // no usable keys. There is no done() because the loop itself visits each key, as a note or as a
  // plugin.
  Obj o(v, path);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (is_note(it.key())) continue;
    // "|" separates plugin from command in the full name, so neither side may contain it;
    // otherwise "plugin:a|b|c" could be split in two ways.
    if (it.key().empty() || it.key().find('|') != std::string::npos) fail(o.sub(it.key()), "not a plugin name");
    for (const std::string& cmd : Obj::string_list(o.at(it.key()), o.sub(it.key()))) {
      if (cmd.empty() || cmd.find('|') != std::string::npos) fail(o.sub(it.key()), "not a command name");
      std::string full = fmt::format("plugin:{}|{}", it.key(), cmd);
      // The search covers what `out` held on entry as well, so a command that a grant already
      // received from a set is not added again when listed directly. The first occurrence fixes
      // the position.
      if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(std::move(full));
    }
  }
}

ServiceOrigins read_services(Obj o, std::map<std::string, std::string, std::less<>>& by_name) {
  ServiceOrigins s;
  std::pair<const char*, std::string*> fields[] = {
      {"service_api", &s.service_api},       {"hosted_auth", &s.hosted_auth},
      {"live_speech", &s.live_speech},       {"live_interview", &s.live_interview},
      {"google_accounts", &s.google_accounts}, {"google_oauth", &s.google_oauth},
      {"google_calendar", &s.google_calendar}, {"user_images", &s.user_images},
  };
  // Each origin goes both into its struct field and, under the same name, into the map that
  // expand() searches. A trailing slash is refused because a text like "${service_api}/v1" would
  // then get a double slash.
  for (auto& [name, field] : fields) {
    *field = o.str(name);
    if (field->empty() || field->ends_with('/')) fail(o.sub(name), "expected an origin without a trailing /");
    by_name.emplace(name, *field);
  }
  o.done();
  return s;
}

AppManifest read_manifest(const json& root) {
  Obj top(root, "");
  AppManifest m;

  std::map<std::string, std::string, std::less<>> services;
  m.services = read_services(top.obj("services"), services);
  {
    Obj k = top.obj("service_keys");
    m.service_keys.hosted_auth = k.str("hosted_auth");
    if (m.service_keys.hosted_auth.empty()) fail(k.sub("hosted_auth"), "expected a key");
    k.done();
  }
  {
    Obj g = top.obj("google_client");
    m.google_client.client_id = g.str("client_id");
    if (m.google_client.client_id.empty()) fail(g.sub("client_id"), "expected a client id");
    m.google_client.client_secret = g.str("client_secret");
    if (m.google_client.client_secret.empty()) fail(g.sub("client_secret"), "expected a client secret");
    g.done();
  }
  m.identity = read_identity(top.obj("identity"));
  m.icons = top.strings("icons");

  {
    Obj b = top.obj("build");
    m.build.frontend_dist = b.str("frontend_dist");
    m.build.dev_url = b.str("dev_url");
    b.done();
  }

  const json& windows = top.at("windows");
  if (!windows.is_array()) fail("windows", "expected a list");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    WindowSettings w = read_window(Obj(windows[i], fmt::format("windows[{}]", i)));
    // Checked before the window is appended, so it compares with earlier ones only. window()
    // returns the first match, which would leave a second window of the same label out of reach.
    if (m.window(w.label)) fail(fmt::format("windows[{}].label", i), "repeats an earlier window");
    m.windows.push_back(std::move(w));
  }

  {
    Obj sec = top.obj("security");
    const json& csp = sec.at("csp");
    Obj c(csp, sec.sub("csp"));
    // The JSON type in use keeps keys in the order written, and that order carries over to m.csp
    // and csp_text(). A sorted object type would rearrange the policy.
    for (auto it = csp.begin(); it != csp.end(); ++it) {
      if (is_note(it.key())) continue;
      CspDirective d{it.key(), {}};
      for (const std::string& src : Obj::string_list(c.at(it.key()), c.sub(it.key()))) {
        d.sources.push_back(expand(src, services, c.sub(it.key())));
      }
      m.csp.push_back(std::move(d));
    }
    sec.done();
  }

  std::map<std::string, std::vector<std::string>, std::less<>> sets;
  {
    const json& cs = top.at("command_sets");
    Obj o(cs, "command_sets");
    for (auto it = cs.begin(); it != cs.end(); ++it) {
      if (is_note(it.key())) continue;
      // Indexing creates the entry even when the set holds no commands, so a grant may name an
      // empty set without being told that it is unknown.
      read_commands(o.at(it.key()), o.sub(it.key()), sets[it.key()]);
    }
  }

  const json& caps = top.at("capabilities");
  if (!caps.is_array()) fail("capabilities", "expected a list");
  for (std::size_t i = 0; i < caps.size(); ++i) {
    Obj g(caps[i], fmt::format("capabilities[{}]", i));
    Grant grant;
    grant.identifier = g.str("identifier");
    grant.windows = g.strings("windows");
    grant.webviews = g.strings("webviews");
    grant.local = g.boolean("local");
    grant.remote_urls = g.strings("remote_urls");
    // Sets are flattened into the grant here, with commands shared by two sets kept once. The
    // grant's own commands follow, so later users need to look at one list only.
    for (const std::string& name : g.strings("sets")) {
      auto it = sets.find(name);
      if (it == sets.end()) fail(g.sub("sets"), fmt::format("unknown command set `{}`", name));
      for (const std::string& cmd : it->second) {
        if (std::find(grant.commands.begin(), grant.commands.end(), cmd) == grant.commands.end()) {
          grant.commands.push_back(cmd);
        }
      }
    }
    read_commands(g.at("commands"), g.sub("commands"), grant.commands);
    g.done();
    m.grants.push_back(std::move(grant));
  }

  {
    Obj s = top.obj("opener_scope");
    m.opener_scope.allow = s.strings("allow");
    m.opener_scope.deny = s.strings("deny");
    s.done();
  }

  {
    Obj u = top.obj("updater");
    for (const std::string& e : u.strings("endpoints")) m.updater.endpoints.push_back(expand(e, services, u.sub("endpoints")));
    m.updater.pubkey = u.str("pubkey");
    m.updater.dialog = u.boolean("dialog");
    u.done();
  }

  // Comes after the last section has been read; a new top-level section has to be read above this
  // line or it is refused as unknown.
  top.done();
  return m;
}

// Accepts decimal digits without a leading zero, "0" itself excepted. The end check rejects "12a",
// where the conversion stops early, and a value beyond 64 bits fails through the error code. `out`
// may have been written even when the result is false, so it counts only on success.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Checks dot-separated identifiers of letters, digits and "-", none of them empty: "rc..1" and
// "rc." both fail. The flag refuses numbers such as "01", a rule applied to the pre-release part
// but not to the build part.
bool valid_ident_list(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (numeric && numeric_no_leading_zero && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("not a semantic version: \"{}\"", text)); };
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may contain "-" itself: in "1.0.0+a-b" the dash
  // belongs to the build, not to a pre-release part.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = rest.substr(plus + 1);
    if (!valid_ident_list(v.build, false)) return bad();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = rest.substr(dash + 1);
    if (!valid_ident_list(v.pre, true)) return bad();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    if (!parse_number(rest.substr(0, dot), *parts[i])) return bad();
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // a version without a pre-release part ranks above one with it
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  std::string_view pa = a.pre, pb = b.pre;
  while (true) {
    // Reached once the identifiers so far are equal. The side with some left ranks higher, so
    // "rc.1" comes before "rc.1.1"; if both ran out, the result is 0.
    if (pa.empty() || pb.empty()) return cmp(!pa.empty(), !pb.empty());
    std::size_t da = pa.find('.'), db = pb.find('.');
    std::string_view ia = pa.substr(0, da), ib = pb.substr(0, db);
    std::uint64_t na = 0, nb = 0;
    bool num_a = parse_number(ia, na), num_b = parse_number(ib, nb);
    // Numbers compare by value, which puts "rc.2" before "rc.10"; as text the order would be
    // reversed.
    if (num_a && num_b) {
      if (int c = cmp(na, nb)) return c;
    } else if (num_a != num_b) {
      return num_a ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = ia.compare(ib)) {
      return c < 0 ? -1 : 1;
    }
    pa = da == std::string_view::npos ? std::string_view{} : pa.substr(da + 1);
    pb = db == std::string_view::npos ? std::string_view{} : pb.substr(db + 1);
  }
}

// Gives null for an unknown label. The pointer leads into the vector, so it holds only while the
// manifest exists and its windows are not changed.
const WindowSettings* AppManifest::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// Separators go before each directive but the first, so nothing trails at the end. A directive
// without sources is written as its bare name.
std::string AppManifest::csp_text() const {
  std::string out;
  for (const auto& d : csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::expected<AppManifest, std::string> parse(std::string_view json_text) {
  json root;
  // a key written twice would silently lose one of its values
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  auto no_repeats = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == json::parse_event_t::key && !open_objects.empty() &&
        !open_objects.back().insert(parsed.get<std::string>()).second && repeated.empty()) {
      repeated = parsed.get<std::string>();
    }
    // True keeps the value just parsed. The callback only observes, and the first repeat is
    // reported after the text has proved to be valid JSON.
    return true;
  };
  try {
    root = json::parse(json_text, no_repeats);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("description is not JSON: {}", e.what()));
  }
  if (!repeated.empty()) return std::unexpected(fmt::format("description: duplicate field `{}`", repeated));
  try {
    return read_manifest(root);
  } catch (const Fault& f) {
    return std::unexpected(f.message);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("description: {}", e.what()));
  }
}

const AppManifest& manifest() {
  static const AppManifest built = [] {
    auto m = parse(embedded_text());
    if (!m) {
      std::fprintf(stderr, "[app] the compiled-in application description does not read: %s\n", m.error().c_str());
      std::abort();
    }
    // Moves the manifest out of the local result instead of copying it; the static then holds it,
    // so references handed out stay valid until the program's statics are destroyed.
    return std::move(*m);
  }();
  return built;
}

}  // namespace app_manifest
