#pragma once
// JSON through nlohmann/json, plus the checked conversions that command
// arguments and server answers go through. Conversion failures carry texts
// in one style: "missing field `x`", "invalid type: integer `5`, expected a
// string".

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

// Objects keep their members in insertion order: several wire shapes fix
// the order of their members, and alphabetical ones are built in order.
using json = nlohmann::ordered_json;

class ConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "string \"x\"", "integer `5`", "boolean `true`", "null", "map", "sequence".
std::string describe_value(const json& v);
[[noreturn]] void throw_invalid_type(const json& v, std::string_view expected);

// Compact serialisation that never throws: invalid UTF-8 is replaced.
std::string dump(const json& v);

// Parses exactly one JSON value (white space around it allowed).
std::optional<json> parse(std::string_view text, std::string* error = nullptr);

template <class T>
struct FromJson;  // specialise: static T convert(const json&)

template <>
struct FromJson<std::string> {
  static std::string convert(const json& v);
};
template <>
struct FromJson<bool> {
  static bool convert(const json& v);
};
template <>
struct FromJson<int64_t> {
  static int64_t convert(const json& v);
};
template <>
struct FromJson<uint32_t> {
  static uint32_t convert(const json& v);
};
template <>
struct FromJson<uint64_t> {
  static uint64_t convert(const json& v);
};
template <>
struct FromJson<json> {
  static json convert(const json& v) { return v; }
};
template <class T>
struct FromJson<std::optional<T>> {
  static std::optional<T> convert(const json& v) {
    if (v.is_null()) return std::nullopt;
    return FromJson<T>::convert(v);
  }
};
template <class T>
struct FromJson<std::vector<T>> {
  static std::vector<T> convert(const json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    for (const auto& e : v) out.push_back(FromJson<T>::convert(e));
    return out;
  }
};

// Members of an object being converted into a record.
template <class T>
T field(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) throw ConvertError(std::string("missing field `") + name + "`");
  return FromJson<T>::convert(*it);
}
template <class T>
std::optional<T> optional_field(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return FromJson<T>::convert(*it);
}
inline void require_object(const json& v, std::string_view what) {
  if (!v.is_object()) throw_invalid_type(v, std::string("struct ") + std::string(what));
}

}  // namespace base
