/*
 * Converts JSON values to C++ types strictly, without coercion: neither a quoted number nor a
 * float passes as an integer. The converters check the value's type first and report a mismatch
 * through throw_invalid_type, whose text comes from describe_value and dump. The header's
 * templates for fields, optionals and vectors build on these converters.
 */
#include "base/json.hpp"

#include <limits>

namespace base {

std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + dump(v) + "`";
    case json::value_t::string:
      return "string " + dump(v);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Reached by nlohmann's binary and discarded types.
    default:
      return "value";
  }
}

void throw_invalid_type(const json& v, std::string_view expected) {
  throw ConvertError("invalid type: " + describe_value(v) + ", expected " + std::string(expected));
}

std::string dump(const json& v) {
  // The default strict handler would throw on invalid UTF-8, even while describe_value is building
  // an error text. With ensure_ascii false, valid non-ASCII text stays unescaped.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse(std::string_view text, std::string* error) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // Written only on failure; callers that do not need the text pass null.
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::string FromJson<std::string>::convert(const json& v) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  return v.get<std::string>();
}

bool FromJson<bool>::convert(const json& v) {
  if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
  return v.get<bool>();
}

namespace {
// For u32, 4294967296 exceeds the maximum 4294967295 and throws, and -1 fails the sign check in
// the signed branch. For i64, -1 passes.
template <class T>
T integer(const json& v, const char* name) {
  // Must come first: is_number_integer is also true for unsigned values, and reading 2^63 as
  // int64_t would make it negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      throw ConvertError("invalid value: integer `" + std::to_string(u) + "`, expected " + name);
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) {
        throw ConvertError("invalid value: integer `" + std::to_string(i) + "`, expected " + name);
      }
    }
    // Compared as long double, because comparing a signed value with an unsigned maximum directly
    // could convert it to unsigned.
    if (static_cast<long double>(i) > static_cast<long double>(std::numeric_limits<T>::max())) {
      throw ConvertError("invalid value: integer `" + std::to_string(i) + "`, expected " + name);
    }
    return static_cast<T>(i);
  }
  throw_invalid_type(v, name);
}
}  // namespace

int64_t FromJson<int64_t>::convert(const json& v) {
  return integer<int64_t>(v, "i64");
}
uint32_t FromJson<uint32_t>::convert(const json& v) {
  return integer<uint32_t>(v, "u32");
}
uint64_t FromJson<uint64_t>::convert(const json& v) {
  return integer<uint64_t>(v, "u64");
}

}  // namespace base
