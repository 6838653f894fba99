/*
 * Parses JSON text and reads single members as typed values, raising the JSON library's type_error
 * when a value does not fit. The Read functions look members up through Find, which raises for a
 * container that is not an object, while the JsonValueOr family uses Present, which falls back to
 * the default for that and for null. Both then share the same converters for strings and numbers,
 * so the families differ in what counts as absent and not in how values convert. No state is kept
 * between calls.
 */
#include "task/json_reader.h"

#include <cmath>
#include <utility>

namespace QZDL {

using nlohmann::json;

namespace {

// The JSON library's own id for "wrong type" errors.
constexpr int TYPE_ERROR_ID = 302;

}  // namespace

void ThrowTypeError(const std::string& what, const json& context) {
  // Uses the library's own exception type, so one handler catches both these errors and the
  // library's.
  throw json::type_error::create(TYPE_ERROR_ID, what, &context);
}

namespace {

const json& RequireObject(const json& object) {
  if (!object.is_object())
    ThrowTypeError(std::string("type must be object, but is ") + object.type_name(), object);
  return object;
}

// The value under key, or nullptr when the key is missing; raises for a container that is no object.
const json* Find(const json& object, const char* key) {
  // The library's find on a non-object just reports "not found", which would make a wrong
  // container look like a missing key.
  const json& checked = RequireObject(object);
  auto it = checked.find(key);
  return it == checked.end() ? nullptr : &*it;
}

bool IsEmptyLike(const json& value) {
  // Null, [] and {} count as empty; "", 0 and false do not.
  return value.is_null() || ((value.is_array() || value.is_object()) && value.empty());
}

// A floating value cut toward zero; values that no 64-bit integer holds are refused rather than
// converted, since that conversion has no defined result.
int64_t TruncateFloat(const json& value) {
  const double number = value.get<double>();
  // 2^63 as a double; every double below it (and at or above -2^63) fits.
  constexpr double LIMIT = 9223372036854775808.0;
  // The bounds are uneven because -2^63 fits and 2^63 does not. So -2.9 gives -2, while 1e19 and
  // NaN are refused.
  if (!std::isfinite(number) || number >= LIMIT || number < -LIMIT) {
    ThrowTypeError("number out of range for a 64-bit integer", value);
  }
  return static_cast<int64_t>(number);
}

int64_t NumberToInt64(const json& value) {
  // is_number_integer is also true for unsigned values, hence the second test.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  // Values above 2^63 - 1 wrap: 18446744073709551615 becomes -1.
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  if (value.is_number_float()) return TruncateFloat(value);
  ThrowTypeError(std::string("type must be number, but is ") + value.type_name(), value);
}

// Wider integers keep their low 32 bits (two's complement).
int32_t NumberToInt32(const json& value) {
  // 4294967297 becomes 1 and 4294967295 becomes -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(NumberToInt64(value))));
}

int32_t IdToInt32(const json& value) {
  // Only ids accept booleans; NumberToInt32 raises for them.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return NumberToInt32(value);
}

const json& Required(const json& object, const char* key) {
  const json* value = Find(object, key);
  // A null value counts as present here, and the caller's type check then raises for it.
  if (value == nullptr) ThrowTypeError(std::string("key '") + key + "' not found", object);
  return *value;
}

std::string StringOf(const json& value) {
  if (!value.is_string())
    ThrowTypeError(std::string("type must be string, but is ") + value.type_name(), value);
  return value.get<std::string>();
}

// The value of key when present and not null, else nullptr; a non-object yields nullptr.
const json* Present(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

json ParseJson(const std::string& text) {
  return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

namespace {

template <typename Input>
json ParseElements(Input&& input, const std::function<void(const json&)>& on_element) {
  bool top_is_array = false;
  // In [1,{"a":2}] the array starts at depth 0, and 1 and the finished object are reported at
  // depth 1. The inner 2 is at depth 2 and is kept until its object ends.
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0 && event == json::parse_event_t::array_start) top_is_array = true;
    if (!top_is_array || depth != 1) return true;
    // A finished element of the top-level array: handed on, then left out of the document.
    if (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
        event == json::parse_event_t::array_end) {
      // The reference is only good during the call. Elements are handed on before the rest is
      // parsed, so a later syntax error raises after some were already delivered.
      on_element(parsed);
      return false;
    }
    return true;
  };
  return json::parse(std::forward<Input>(input), callback, /*allow_exceptions=*/true,
                     /*ignore_comments=*/false);
}

}  // namespace

json ParseJsonArrayElements(const std::string& text, const std::function<void(const json&)>& on_element) {
  return ParseElements(text, on_element);
}

json ParseJsonArrayElements(std::istream& input, const std::function<void(const json&)>& on_element) {
  return ParseElements(input, on_element);
}

// Writes compact text; invalid UTF-8 is replaced by U+FFFD instead of raising.
std::string DumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ReadLenientText(const json& object, const char* key) {
  const json* value = Find(object, key);
  // Absent, null, [] and {} read as empty text, but a number still raises.
  if (value == nullptr || IsEmptyLike(*value)) return std::string();
  return StringOf(*value);
}

std::string ReadStrictText(const json& object, const char* key) {
  const json* value = Find(object, key);
  // Only a missing key is forgiven; null raises, unlike in ReadLenientText.
  if (value == nullptr) return std::string();
  return StringOf(*value);
}

std::string ReadRequiredText(const json& object, const char* key) { return StringOf(Required(object, key)); }

int64_t ReadRequiredInt64(const json& object, const char* key) {
  return NumberToInt64(Required(object, key));
}

int32_t ReadRequiredId(const json& object, const char* key) { return IdToInt32(Required(object, key)); }

int32_t ReadRequiredInt32(const json& object, const char* key) {
  // Raises for true and false, which ReadRequiredId reads as 1 and 0.
  return NumberToInt32(Required(object, key));
}

bool ReadLenientBool(const json& object, const char* key) {
  const json* value = Find(object, key);
  // The number 1 is not taken as true; it raises below.
  if (value == nullptr || IsEmptyLike(*value)) return false;
  if (!value->is_boolean())
    ThrowTypeError(std::string("type must be boolean, but is ") + value->type_name(), *value);
  return value->get<bool>();
}

int32_t ReadLenientInt32(const json& object, const char* key) {
  const json* value = Find(object, key);
  if (value == nullptr || IsEmptyLike(*value)) return 0;
  return NumberToInt32(*value);
}

int64_t ReadLenientInt64(const json& object, const char* key) {
  const json* value = Find(object, key);
  if (value == nullptr || IsEmptyLike(*value)) return 0;
  return NumberToInt64(*value);
}

template <>
std::string JsonValueOr<std::string>(const json& value, const char* key, const std::string& default_value) {
  const json* found = Present(value, key);
  // [] is not treated as absent here, so it raises.
  return found == nullptr ? default_value : StringOf(*found);
}

template <>
int64_t JsonValueOr<int64_t>(const json& value, const char* key, const int64_t& default_value) {
  const json* found = Present(value, key);
  return found == nullptr ? default_value : NumberToInt64(*found);
}

template <>
int32_t JsonValueOr<int32_t>(const json& value, const char* key, const int32_t& default_value) {
  const json* found = Present(value, key);
  // Accepts booleans as ids do; JsonNumber32Or is the variant that raises for them.
  return found == nullptr ? default_value : IdToInt32(*found);
}

template <>
json JsonValueOr<json>(const json& value, const char* key, const json& default_value) {
  const json* found = Present(value, key);
  // Returns a copy of whatever type is found, with no type check.
  return found == nullptr ? default_value : *found;
}

int32_t JsonNumber32Or(const json& value, const char* key, int32_t default_value) {
  const json* found = Present(value, key);
  return found == nullptr ? default_value : NumberToInt32(*found);
}

}  // namespace QZDL
