#pragma once
// Strict JSON reading, shared by everything that reads settings, stored records or service replies.
//
// A text is parsed once into a Doc: a flat copy of the JSON that keeps object members in their order,
// duplicate keys included, and remembers where in the text each value ended. Records are then read
// from the Doc by fields declared in order:
//
//   struct Entry { std::string time; std::uint32_t days = 0; std::optional<bool> flag; Sub sub; };
//   const json_read::Record<Entry>& entry_record() {
//     static const json_read::Record<Entry> r{"Entry", {
//         json_read::field("time", &Entry::time),                         // required
//         json_read::field("days", &Entry::days).or_default(7),           // 7 when missing
//         json_read::field("flag", &Entry::flag),                         // optional: missing or null = absent
//         json_read::field("sub", &Entry::sub, sub_record()).or_default(), // nested record, Sub{} when missing
//     }};
//     return r;
//   }
//   entry_record().read_text(text);    // std::expected<Entry, std::string>; errors carry line and column
//   entry_record().read_value(json);   // from an nlohmann value; same rules, no position
//
// Reading a record (object form):
//   - keys are compared byte for byte after unescaping; a member with any other key is skipped with its
//     value (which must still be well-formed JSON); repeats of unknown keys are not checked;
//   - a known key met a second time fails: "duplicate field `<key>`";
//   - after the last member the required fields are checked in declaration order; the first one missing
//     fails: "missing field `<key>`"; a missing optional field takes its default;
//   - the first failure anywhere, nested records included, fails the whole reading.
// Reading a record (array form): element i is field i. Fewer elements than the last required field needs,
// or more elements than there are fields, fails with
//   "invalid length <n>, expected struct <Name> with <field count> elements"   (n = elements present);
// fields after the last element take their defaults.
// Any other kind of value where a record is expected: "invalid type: <found>, expected struct <Name>".
//
// Values by the member's type (ByType):
//   std::string          a JSON string                                   expected "a string"
//   bool                 true or false                                   expected "a boolean"
//   integers             a JSON integer inside the type's range; a number written with a fraction or
//                        an exponent, or beyond 64 bits, is a float and fails
//                                                                         expected "u32", "i64", "u8", ...
//                        out of range: "invalid value: integer `-1`, expected u32"
//   double, float        any JSON number                                 expected "f64", "f32"
//   std::optional<X>     null reads as absent, anything else as X; a missing key is absent too
//   std::vector<X>       a JSON array, each element as X                 expected "a sequence"
//   std::map/unordered_map<std::string, X>
//                        a JSON object, each value as X; a repeated key: the later value wins
//                                                                         expected "a map"
//   nlohmann::json, nlohmann::ordered_json   any value (see to_json)
// null is accepted only where the member is a std::optional (or a custom reader takes it).
//
// Error texts. Type errors read "invalid type: <found>, expected <what>", where <found> is one of
//   null, boolean `true`, integer `-1`, floating point `7.5`, string, sequence, map.
// String contents are never quoted in an error: these texts end up in logs, and strings hold user text
// and tokens.
// Syntax errors (text only): "EOF while parsing a value", "EOF while parsing a list", "EOF while parsing
// an object", "EOF while parsing a string", "expected value", "invalid literal", "key must be a string",
// "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "trailing comma", "invalid number",
// "number out of range", "invalid escape", "invalid unicode code point" (a lone surrogate), "invalid
// UTF-8", "control character (\u0000-\u001F) found while parsing a string", "trailing characters"
// (anything but whitespace after the top-level value), "nesting too deep" (more than max_depth open
// arrays and objects), "input too large" (4 GiB or more).
// Every error from a text but "input too large" gets the suffix " at line <L> column <C>": L counts from 1, C is the number of
// bytes read on that line when reading stopped (0 for empty input). Syntax errors anywhere in the text
// are found before any record rule is applied. Errors of the value reader carry no suffix.
//
// Positions: a value's error is placed just after its last byte (arrays and objects: just after the
// opening bracket); "missing field" and "invalid length" just after the closing bracket; "duplicate
// field" just after the repeated key.
//
// Parsing: the Doc is built by an nlohmann SAX handler (json_sax). Texts are fed to it by our own strict
// scanner, because nlohmann's parser alone takes about 100 ms for a 16 MB settings file with a 50,000-entry
// history; detail::parse_reference feeds the same handler from nlohmann's parser, and the tests hold the
// two to the same results. One deliberate difference: a leading byte order mark is refused here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace json_read {

inline constexpr std::uint32_t no_offset = 0xffffffffu;
// Open arrays and objects allowed at once; deeper input fails rather than risk the stack later.
inline constexpr std::size_t max_depth = 256;

struct Error {
  std::string message;
  std::uint32_t offset = no_offset;  // byte offset in the text where reading stopped, if from a text
};
using Status = std::expected<void, Error>;

// JSON integers are split by sign: non-negative ones are always unsigned_integer.
enum class Kind : std::uint8_t { null, boolean, signed_integer, unsigned_integer, floating, string, array, object };

namespace detail {
struct Node {
  Kind kind;
  std::uint32_t pos;  // offset just past the value; arrays and objects: just past the opening bracket
  std::uint32_t a;    // string: offset in the arena; array/object: number of elements or members
  std::uint32_t b;    // string: length; array/object: index of the first node after the subtree
  union {
    bool boolean;
    std::int64_t i;
    std::uint64_t u;
    double d;
    std::uint32_t close;  // array/object: offset just past the closing bracket
  } v;
};
class Builder;
}  // namespace detail

class Doc;

// A handle to one value of a Doc. Cheap to copy; valid while the Doc lives (moving the Doc is fine).
class Value {
 public:
  Kind kind() const { return node().kind; }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_number() const {
    return kind() == Kind::signed_integer || kind() == Kind::unsigned_integer || kind() == Kind::floating;
  }

  // Accessors for a value already known to be of that kind (another kind gives false, 0 or "").
  bool boolean() const { return is_bool() && node().v.boolean; }
  std::int64_t signed_integer() const { return kind() == Kind::signed_integer ? node().v.i : 0; }
  std::uint64_t unsigned_integer() const { return kind() == Kind::unsigned_integer ? node().v.u : 0; }
  double number() const;  // any number kind, as a double
  std::string_view string() const {
    return is_string() ? std::string_view(arena_ + node().a, node().b) : std::string_view();
  }

  // Elements of an array or members of an object; 0 for anything else.
  std::size_t size() const { return is_array() || is_object() ? node().a : 0; }

  struct Member;
  class Elements;
  class Members;
  Elements elements() const;  // empty unless an array
  Members members() const;    // empty unless an object; in text order, duplicates included
  std::optional<Value> find(std::string_view key) const;  // first member with this key

  // Plain nlohmann values; where a key repeats, the later value wins (ordered: at the first one's place).
  nlohmann::json to_json() const;
  nlohmann::ordered_json to_ordered_json() const;

  // "null", "boolean `true`", "integer `-1`", "floating point `7.5`", "string", "sequence", "map".
  std::string describe() const;
  Error error(std::string message) const;           // placed at this value
  Error error_at_close(std::string message) const;  // arrays and objects: at the closing bracket
  Error invalid_type(std::string_view expected) const;   // "invalid type: <found>, expected <expected>"
  Error invalid_value(std::string_view expected) const;  // "invalid value: <found>, expected <expected>"

 private:
  friend class Doc;
  Value(const detail::Node* nodes, const char* arena, std::uint32_t index)
      : nodes_(nodes), arena_(arena), index_(index) {}
  const detail::Node& node() const { return nodes_[index_]; }
  static std::uint32_t skip(const detail::Node* nodes, std::uint32_t i) {
    return nodes[i].kind == Kind::array || nodes[i].kind == Kind::object ? nodes[i].b : i + 1;
  }

  const detail::Node* nodes_;
  const char* arena_;
  std::uint32_t index_;
};

struct Value::Member {
  Value key;  // a string value, placed at the key for errors
  Value value;
};

class Value::Elements {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;
    Value operator*() const { return Value(nodes_, arena_, i_); }
    iterator& operator++() { i_ = Value::skip(nodes_, i_); return *this; }
    iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class Elements;
    iterator(const detail::Node* n, const char* a, std::uint32_t i) : nodes_(n), arena_(a), i_(i) {}
    const detail::Node* nodes_;
    const char* arena_;
    std::uint32_t i_;
  };
  iterator begin() const { return {nodes_, arena_, first_}; }
  iterator end() const { return {nodes_, arena_, last_}; }
  std::size_t size() const { return count_; }

 private:
  friend class Value;
  Elements(const detail::Node* n, const char* a, std::uint32_t first, std::uint32_t last, std::size_t count)
      : nodes_(n), arena_(a), first_(first), last_(last), count_(count) {}
  const detail::Node* nodes_;
  const char* arena_;
  std::uint32_t first_, last_;
  std::size_t count_;
};

class Value::Members {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Member;
    Member operator*() const { return {Value(nodes_, arena_, i_), Value(nodes_, arena_, i_ + 1)}; }
    iterator& operator++() { i_ = Value::skip(nodes_, i_ + 1); return *this; }
    iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class Members;
    iterator(const detail::Node* n, const char* a, std::uint32_t i) : nodes_(n), arena_(a), i_(i) {}
    const detail::Node* nodes_;
    const char* arena_;
    std::uint32_t i_;  // index of the member's key
  };
  iterator begin() const { return {nodes_, arena_, first_}; }
  iterator end() const { return {nodes_, arena_, last_}; }
  std::size_t size() const { return count_; }

 private:
  friend class Value;
  Members(const detail::Node* n, const char* a, std::uint32_t first, std::uint32_t last, std::size_t count)
      : nodes_(n), arena_(a), first_(first), last_(last), count_(count) {}
  const detail::Node* nodes_;
  const char* arena_;
  std::uint32_t first_, last_;
  std::size_t count_;
};

inline Value::Elements Value::elements() const {
  if (!is_array()) return {nodes_, arena_, 0, 0, 0};
  return {nodes_, arena_, index_ + 1, node().b, node().a};
}
inline Value::Members Value::members() const {
  if (!is_object()) return {nodes_, arena_, 0, 0, 0};
  return {nodes_, arena_, index_ + 1, node().b, node().a};
}

// One parsed JSON value with everything inside it.
class Doc {
 public:
  Doc();  // holds null

  // The whole text must be one JSON value, with nothing but whitespace around it.
  static std::expected<Doc, std::string> parse(std::string_view text);
  // The same, keeping the text as the Doc's own storage (no second copy of a large text).
  static std::expected<Doc, std::string> parse_owned(std::string&& text);
  // Parses `text` into this Doc in place of what it held, reusing its storage: a reader of the same
  // large text again and again then asks for no fresh memory. `text` is taken over and gets back the
  // former storage, emptied, for the next read into it. On failure the Doc holds null.
  std::expected<void, std::string> reparse(std::string& text);
  // Hands over the Doc's storage, emptied with its capacity kept, for the next text to be read into
  // (then given back by reparse): one buffer serves every read. The Doc holds null meanwhile.
  std::string release_storage();
  // From values already parsed elsewhere (which cannot hold duplicate keys). Positions are unknown.
  static std::expected<Doc, std::string> from_json(const nlohmann::json& value);
  static std::expected<Doc, std::string> from_json(const nlohmann::ordered_json& value);

  Value root() const { return Value(nodes_.data(), arena_.data(), 0); }
  // The error's text, with " at line L column C" when this Doc came from a text and the error has a place.
  std::string message(const Error& error) const;

 private:
  friend class detail::Builder;
  std::vector<detail::Node> nodes_;
  std::string arena_;                       // the bytes of all strings and keys
  std::vector<std::uint32_t> line_starts_;  // offset of the first byte of lines 2, 3, ...
  bool from_text_ = false;
};

namespace detail {
// Same result as Doc::parse from nlohmann's own parser (slower): a cross-check for the scanner.
std::expected<Doc, std::string> parse_reference(std::string_view text);

template <class T> inline constexpr bool is_optional = false;
template <class X> inline constexpr bool is_optional<std::optional<X>> = true;
template <class T> inline constexpr bool is_vector = false;
template <class X, class A> inline constexpr bool is_vector<std::vector<X, A>> = true;
template <class T> inline constexpr bool is_string_map = false;
template <class X, class C, class A>
inline constexpr bool is_string_map<std::map<std::string, X, C, A>> = true;
template <class X, class H, class E, class A>
inline constexpr bool is_string_map<std::unordered_map<std::string, X, H, E, A>> = true;
template <class> inline constexpr bool always_false = false;

std::string_view integer_name(bool is_signed, std::size_t bytes);  // "u32", "i64", ...
Error duplicate_field(Value key);
Error missing_field(Value object, std::string_view key);
Error invalid_length(Value array, std::size_t present, std::string_view expecting);

template <class M>
Status read_integer(Value v, M& out) {
  constexpr bool is_signed = std::is_signed_v<M>;
  if (v.kind() == Kind::unsigned_integer) {
    if (v.unsigned_integer() > static_cast<std::uint64_t>(std::numeric_limits<M>::max()))
      return std::unexpected(v.invalid_value(integer_name(is_signed, sizeof(M))));
    out = static_cast<M>(v.unsigned_integer());
    return {};
  }
  if (v.kind() == Kind::signed_integer) {
    if constexpr (is_signed) {
      if (v.signed_integer() >= static_cast<std::int64_t>(std::numeric_limits<M>::min())) {
        out = static_cast<M>(v.signed_integer());
        return {};
      }
    }
    return std::unexpected(v.invalid_value(integer_name(is_signed, sizeof(M))));
  }
  return std::unexpected(v.invalid_type(integer_name(is_signed, sizeof(M))));
}
}  // namespace detail

// Reads one value into `out` by the type of `out` (table at the top).
template <class M>
Status read_into(Value v, M& out);

// The default reader of a field: by the member's type.
struct ByType {
  template <class M>
  Status operator()(Value v, M& out) const { return read_into(v, out); }
};

// A JSON array, each element read by `item` (a record, or any reader).
template <class R>
struct ListOf {
  R item;
  template <class X, class A>
  Status operator()(Value v, std::vector<X, A>& out) const {
    if (!v.is_array()) return std::unexpected(v.invalid_type("a sequence"));
    out.clear();
    out.reserve(v.size());
    for (Value e : v.elements()) {
      X x{};
      if (auto s = item(e, x); !s) return s;
      out.push_back(std::move(x));
    }
    return {};
  }
};
template <class R = ByType>
ListOf<R> list(R item = {}) { return {std::move(item)}; }

// null reads as absent; anything else by `inner`.
template <class R>
struct Nullable {
  R inner;
  template <class X>
  Status operator()(Value v, std::optional<X>& out) const {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    X x{};
    if (auto s = inner(v, x); !s) return s;
    out = std::move(x);
    return {};
  }
};
template <class R = ByType>
Nullable<R> nullable(R inner = {}) { return {std::move(inner)}; }

// A JSON object read as a map from key to value, each value by `item`; a repeated key: the later wins.
template <class R>
struct MapOf {
  R item;
  template <class Map>
  Status operator()(Value v, Map& out) const {
    if (!v.is_object()) return std::unexpected(v.invalid_type("a map"));
    out.clear();
    for (auto m : v.members()) {
      typename Map::mapped_type x{};
      if (auto s = item(m.value, x); !s) return s;
      out.insert_or_assign(std::string(m.key.string()), std::move(x));
    }
    return {};
  }
};
template <class R = ByType>
MapOf<R> map_of(R item = {}) { return {std::move(item)}; }

template <class M>
Status read_into(Value v, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return std::unexpected(v.invalid_type("a string"));
    out.assign(v.string());
    return {};
  } else if constexpr (std::is_same_v<M, std::string_view>) {
    // views the Doc's storage: valid while the Doc lives
    if (!v.is_string()) return std::unexpected(v.invalid_type("a string"));
    out = v.string();
    return {};
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_bool()) return std::unexpected(v.invalid_type("a boolean"));
    out = v.boolean();
    return {};
  } else if constexpr (std::is_integral_v<M>) {
    return detail::read_integer(v, out);
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!v.is_number()) return std::unexpected(v.invalid_type(sizeof(M) == 4 ? "f32" : "f64"));
    out = static_cast<M>(v.number());
    return {};
  } else if constexpr (detail::is_optional<M>) {
    return Nullable<ByType>{}(v, out);
  } else if constexpr (detail::is_vector<M>) {
    return ListOf<ByType>{}(v, out);
  } else if constexpr (detail::is_string_map<M>) {
    return MapOf<ByType>{}(v, out);
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    out = v.to_json();
    return {};
  } else if constexpr (std::is_same_v<M, nlohmann::ordered_json>) {
    out = v.to_ordered_json();
    return {};
  } else {
    static_assert(detail::always_false<M>,
                  "no reader for this type: pass one, e.g. field(key, &T::m, some_record)");
  }
}

template <class M>
std::expected<M, Error> read(Value v) {
  M out{};
  if (auto s = read_into(v, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// A whole text as one M, by `reader`; errors carry their line and column.
template <class M, class R = ByType>
std::expected<M, std::string> read_text(std::string_view text, const R& reader = {}) {
  auto doc = Doc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  M out{};
  if (auto s = reader(doc->root(), out); !s) return std::unexpected(doc->message(s.error()));
  return out;
}

// An nlohmann value as one M, by `reader`.
template <class M, class R = ByType, class J>
  requires std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>
std::expected<M, std::string> read_value(const J& value, const R& reader = {}) {
  auto doc = Doc::from_json(value);
  if (!doc) return std::unexpected(std::move(doc.error()));
  M out{};
  if (auto s = reader(doc->root(), out); !s) return std::unexpected(std::move(s.error().message));
  return out;
}

// A checked text as a plain value (see Value::to_json for repeated keys).
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json(std::string_view text);

// ---- Records --------------------------------------------------------------------------------------

template <class T>
struct Field {
  std::string key;
  bool required = true;
  std::function<Status(Value, T&)> read;
  std::function<void(T&)> fill;  // sets the default of a missing optional field
};

// What field() gives: a field of T held in member M, read by R. Converts to Field<T>.
template <class T, class M, class R>
class FieldSpec {
 public:
  FieldSpec(std::string key, M T::*member, R reader)
      : key_(std::move(key)), member_(member), reader_(std::move(reader)) {}

  // Missing: the member becomes M{} (empty, zero, false, absent, the type's default).
  FieldSpec or_default() && {
    default_.emplace();
    return std::move(*this);
  }
  // Missing: the member becomes `value`.
  FieldSpec or_default(M value) && {
    default_.emplace(std::move(value));
    return std::move(*this);
  }

  operator Field<T>() && {
    Field<T> f;
    f.key = std::move(key_);
    f.read = [member = member_, reader = std::move(reader_)](Value v, T& out) -> Status {
      return reader(v, out.*member);
    };
    if (default_) {
      f.required = false;
      f.fill = [member = member_, d = std::move(*default_)](T& out) { out.*member = d; };
    } else if constexpr (detail::is_optional<M>) {
      f.required = false;
      f.fill = [member = member_](T& out) { (out.*member).reset(); };
    }
    return f;
  }

 private:
  std::string key_;
  M T::*member_;
  R reader_;
  std::optional<M> default_;
};

// Required unless M is a std::optional or .or_default(...) is added.
template <class T, class M>
FieldSpec<T, M, ByType> field(std::string key, M T::*member) {
  return {std::move(key), member, ByType{}};
}
// With an explicit reader: a Record, list(...), nullable(...), map_of(...) or a callable
// Status(Value, M&) (which is also how a field takes null or several kinds of value).
template <class T, class M, class R>
FieldSpec<T, M, R> field(std::string key, M T::*member, R reader) {
  return {std::move(key), member, std::move(reader)};
}

// A record of fields in order, named "struct <name>" in errors. Copies share one definition, so a
// record can be handed to list() or field() freely. T must be default-constructible.
template <class T>
class Record {
 public:
  Record(std::string name, std::initializer_list<Field<T>> fields) {
    auto impl = std::make_shared<Impl>();
    impl->expecting = "struct " + name;
    impl->length_expecting = impl->expecting + " with " + std::to_string(fields.size()) + " elements";
    impl->name = std::move(name);
    impl->fields.assign(fields.begin(), fields.end());
    for (std::size_t i = 0; i < impl->fields.size(); ++i)
      if (impl->fields[i].required) impl->required_count = i + 1;
    impl_ = std::move(impl);
  }

  const std::string& name() const { return impl_->name; }

  Status operator()(Value v, T& out) const { return read(v, out, nullptr); }

  // The same reading, but the value of the field `key` goes to `instead` rather than into `out`, under
  // the same rules (order, duplicates, missing). For a reader that wants one large member in another
  // form than T holds it.
  Status read_instead(Value v, T& out, std::string_view key, const std::function<Status(Value)>& instead) const {
    const Instead in{find(key), &instead};
    return read(v, out, &in);
  }

  std::expected<T, std::string> read_text(std::string_view text) const {
    return json_read::read_text<T>(text, *this);
  }
  std::expected<T, std::string> read_value(const nlohmann::json& value) const {
    return json_read::read_value<T>(value, *this);
  }
  std::expected<T, std::string> read_value(const nlohmann::ordered_json& value) const {
    return json_read::read_value<T>(value, *this);
  }

 private:
  struct Impl {
    std::string name, expecting, length_expecting;
    std::vector<Field<T>> fields;
    std::size_t required_count = 0;  // fields up to and including the last required one
  };

  // Which fields have been met, without a heap allocation for the usual small record.
  class Seen {
   public:
    explicit Seen(std::size_t n) { if (n > 64) big_.assign(n, false); }
    bool test_and_set(std::size_t i) {
      if (big_.empty()) {
        const bool was = (small_ >> i) & 1u;
        small_ |= std::uint64_t{1} << i;
        return was;
      }
      const bool was = big_[i];
      big_[i] = true;
      return was;
    }
    bool test(std::size_t i) const { return big_.empty() ? ((small_ >> i) & 1u) != 0 : big_[i]; }

   private:
    std::uint64_t small_ = 0;
    std::vector<bool> big_;
  };

  struct Instead {
    std::size_t index;
    const std::function<Status(Value)>* read;
  };

  Status read(Value v, T& out, const Instead* instead) const {
    if (v.is_object()) return read_object(v, out, instead);
    if (v.is_array()) return read_array(v, out, instead);
    return std::unexpected(v.invalid_type(impl_->expecting));
  }
  Status read_field(std::size_t i, Value v, T& out, const Instead* instead) const {
    if (instead && instead->index == i) return (*instead->read)(v);
    return impl_->fields[i].read(v, out);
  }

  // Members mostly come in the order of the fields: the one after the last found is tried first.
  std::size_t find(std::string_view key, std::size_t hint = 0) const {
    const auto& fields = impl_->fields;
    if (hint < fields.size() && same_key(fields[hint].key, key)) return hint;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (same_key(fields[i].key, key)) return i;
    return fields.size();
  }
  // Keys are short: compared in place rather than by a library call for each member of a long list.
  static bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  Status read_object(Value v, T& out, const Instead* instead) const {
    const auto& fields = impl_->fields;
    Seen seen(fields.size());
    std::size_t next = 0;
    for (auto m : v.members()) {
      const std::size_t i = find(m.key.string(), next);
      if (i == fields.size()) continue;
      next = i + 1;
      if (seen.test_and_set(i)) return std::unexpected(detail::duplicate_field(m.key));
      if (auto s = read_field(i, m.value, out, instead); !s) return s;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen.test(i)) continue;
      if (fields[i].required) return std::unexpected(detail::missing_field(v, fields[i].key));
      fields[i].fill(out);
    }
    return {};
  }

  Status read_array(Value v, T& out, const Instead* instead) const {
    const auto& fields = impl_->fields;
    const std::size_t n = v.size();
    if (n > fields.size() || n < impl_->required_count)
      return std::unexpected(detail::invalid_length(v, n, impl_->length_expecting));
    std::size_t i = 0;
    for (Value e : v.elements()) {
      if (auto s = read_field(i, e, out, instead); !s) return s;
      ++i;
    }
    for (; i < fields.size(); ++i) fields[i].fill(out);
    return {};
  }

  std::shared_ptr<const Impl> impl_;
};

}  // namespace json_read
