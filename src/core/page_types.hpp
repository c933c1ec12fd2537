#pragma once
// The records that commands answer and events carry, by name, and the small type language the command
// and event tables write their answers and payloads in. The page contract (app/page_contract.cpp) turns
// them into the pages' types; tests hold the back end's answers to them.
//
// A type is written as the pages' type checker reads it, in a small part of its language: string,
// number, boolean, null, unknown, never, a quoted text ("granted"), a shape of shapes() by name,
// T[] (T a single term or a parenthesised type), Record<string, T>, and alternatives A | B.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace page_types {

struct Field {
  std::string_view key;
  std::string_view type;
  bool optional = false;  // may be missing
};

struct Shape {
  std::string_view name;
  std::vector<Field> fields;
};

const std::vector<Shape>& shapes();
const Shape* find(std::string_view name);

// What is wrong with a type text (outside the language, or a name that is no shape), or nothing.
std::optional<std::string> check(std::string_view type);

// Whether a value has the type. A record may carry keys its shape does not name.
bool matches(std::string_view type, const nlohmann::json& value);

}  // namespace page_types
