#pragma once
// The reading rules for every JSON document the system takes in (host file lists, folder lists, update
// inputs, the task store), and the one compact serialisation for what it writes out. Stateless; any thread.
// A value of the wrong kind raises nlohmann::json::type_error, which the reading operation catches.

#include <cstdint>
#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>

namespace QZDL {

// Raises the JSON library's own "wrong type" error (nlohmann::json::type_error) with what, as the keyed
// reads below do, for a reader whose rule the library cannot check itself.
[[noreturn]] void ThrowTypeError(const std::string& what, const nlohmann::json& context);

// Parses a whole document; comments are not allowed. Raises nlohmann::json::parse_error.
nlohmann::json ParseJson(const std::string& text);

// Parses a whole document as ParseJson does, but hands every element of a top-level array to on_element
// as soon as the element is complete and keeps none of them, so that a long list is never held whole:
// the result is then an empty array. Any other document comes back whole, with on_element never called.
// What on_element raises ends the parse and comes out of this call.
nlohmann::json ParseJsonArrayElements(const std::string& text,
                                      const std::function<void(const nlohmann::json&)>& on_element);
nlohmann::json ParseJsonArrayElements(std::istream& input,
                                      const std::function<void(const nlohmann::json&)>& on_element);

// Compact text (no spaces or line breaks, keys in ascending byte order); bytes that are not valid UTF-8
// are replaced by U+FFFD so that a platform message in another encoding can never make the dump fail.
std::string DumpJson(const nlohmann::json& value);

// Keyed reads from an element that must be an object (any other element is a type error).
// Lenient text: missing, null, [] or {} read as ""; a string as itself; anything else is a type error.
std::string ReadLenientText(const nlohmann::json& object, const char* key);
// Strict text: missing reads as ""; a string as itself; anything else, null included, is a type error.
std::string ReadStrictText(const nlohmann::json& object, const char* key);
// Required text: a string; missing, null or anything else is a type error.
std::string ReadRequiredText(const nlohmann::json& object, const char* key);
// Required 64-bit number: an integer as it is, a fraction cut toward zero; missing, null or any other
// kind is a type error (so is a floating value outside the 64-bit range).
int64_t ReadRequiredInt64(const nlohmann::json& object, const char* key);
// Required 32-bit id: true/false as 1/0, integers narrowed to their low 32 bits, fractions cut toward zero.
int32_t ReadRequiredId(const nlohmann::json& object, const char* key);
// Required 32-bit number: as the id, but a boolean is a type error.
int32_t ReadRequiredInt32(const nlohmann::json& object, const char* key);
// Lenient boolean: missing, null, [] or {} read as false; a boolean as itself; anything else a type error.
bool ReadLenientBool(const nlohmann::json& object, const char* key);
// Lenient numbers: missing, null, [] or {} read as 0; a number as the required forms read it.
int32_t ReadLenientInt32(const nlohmann::json& object, const char* key);
int64_t ReadLenientInt64(const nlohmann::json& object, const char* key);

// Reads with defaults: a key counts only when `value` is an object holding it with a non-null value;
// otherwise the default comes back (also for every key of a value that is not an object).
// Specialised for std::string (strings only), int64_t (numbers), int32_t (numbers and booleans) and
// nlohmann::json (a copy of anything).
template <typename T>
T JsonValueOr(const nlohmann::json& value, const char* key, const T& default_value);
template <>
std::string JsonValueOr<std::string>(const nlohmann::json& value, const char* key,
                                     const std::string& default_value);
template <>
int64_t JsonValueOr<int64_t>(const nlohmann::json& value, const char* key, const int64_t& default_value);
template <>
int32_t JsonValueOr<int32_t>(const nlohmann::json& value, const char* key, const int32_t& default_value);
template <>
nlohmann::json JsonValueOr<nlohmann::json>(const nlohmann::json& value, const char* key,
                                           const nlohmann::json& default_value);
// The 32-bit number reader with a default: as JsonValueOr<int32_t>, but a boolean is a type error.
int32_t JsonNumber32Or(const nlohmann::json& value, const char* key, int32_t default_value);

}  // namespace QZDL
