// The strict JSON reader against nlohmann's own parser feeding the same document builder: the same texts
// accepted, and the same document (kinds, values, member order, duplicate keys).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json_read.hpp"

namespace {

void dump(json_read::Value v, std::string& out) {
  switch (v.kind()) {
    case json_read::Kind::null: out += "n"; break;
    case json_read::Kind::boolean: out += v.boolean() ? "T" : "F"; break;
    case json_read::Kind::signed_integer: out += fmt::format("i{}", v.signed_integer()); break;
    case json_read::Kind::unsigned_integer: out += fmt::format("u{}", v.unsigned_integer()); break;
    case json_read::Kind::floating: out += fmt::format("d{}", v.number()); break;  // shortest exact form
    case json_read::Kind::string:
      out += fmt::format("s{}:", v.string().size());
      out += v.string();
      break;
    case json_read::Kind::array:
      out += fmt::format("[{}", v.size());
      for (json_read::Value e : v.elements()) {
        out += ' ';
        dump(e, out);
      }
      out += "]";
      break;
    case json_read::Kind::object:
      out += fmt::format("{{{}", v.size());
      for (auto m : v.members()) {
        out += fmt::format(" k{}:", m.key.string().size());
        out += m.key.string();
        dump(m.value, out);
      }
      out += "}";
      break;
  }
}

std::string dump(const json_read::Doc& doc) {
  std::string out;
  dump(doc.root(), out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = json_read::Doc::parse(text);
  // A raw NUL byte is valid nowhere in JSON, and ours refuses it; nlohmann's lexer takes one between tokens
  // for the end of the input ("1\0x" reads as 1), so it is no reference for such texts.
  if (text.find('\0') != std::string_view::npos) {
    if (ours) std::abort();
    return 0;
  }
  auto reference = json_read::detail::parse_reference(text);
  if (ours.has_value() != reference.has_value()) std::abort();
  if (ours && dump(*ours) != dump(*reference)) std::abort();
  return 0;
}
