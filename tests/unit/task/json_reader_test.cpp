/*
 * Checks which JSON values each keyed reader accepts, what stands in for absent ones, and how JSON
 * is dumped and parsed. Most rules are tables: AsText turns a typed reader into one that returns
 * text, Check walks through the table, and Run builds the object, calls the reader and turns a
 * type error into nullopt. One text column can thus hold the expected result of readers of
 * different types. The tests share no changing state and can run in any order.
 */
#include "task/json_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace QZDL {
namespace {

using nlohmann::json;

// One read of key "k" from {"k": <value>} (or from {} when value is "missing"); nullopt: a type error.
struct Case {
  // This is JSON source, so a string needs its own quotes: 5 is a number and \"5\" a text. The
  // word missing is not valid JSON and cannot clash with a real value.
  const char* value;
  std::optional<std::string> expected;
};

std::optional<std::string> Run(const std::function<std::string(const json&)>& read, const char* value) {
  // The parse stands outside the try block, so a malformed table entry fails the test instead of
  // passing for an expected type error.
  const json object = std::string(value) == "missing" ? json::object() : json{{"k", json::parse(value)}};
  try {
    return read(object);
  } catch (const json::type_error&) {
    return std::nullopt;
  }
}

void Check(const char* rule, const std::function<std::string(const json&)>& read,
           const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rule) + " of " + c.value);
    EXPECT_EQ(Run(read, c.value), c.expected);
  }
}

template <typename F>
std::function<std::string(const json&)> AsText(F read) {
  return [read](const json& object) {
    auto value = read(object, "k");
    // The branches are chosen at compile time because std::to_string takes no std::string. A bool
    // needs its own branch, or it would be promoted to int and read "1" or "0".
    if constexpr (std::is_same_v<decltype(value), std::string>) {
      return value;
    } else if constexpr (std::is_same_v<decltype(value), bool>) {
      return std::string(value ? "true" : "false");
    } else {
      return std::to_string(value);
    }
  };
}

const std::optional<std::string> TYPE_ERROR = std::nullopt;

TEST(JsonReaderTest, TextRules) {
  // Lenient readers treat null and an empty array or object like a missing key; an array or object
  // with content is an error.
  Check("lenient text", AsText(ReadLenientText),
        {{"missing", ""},
         {"null", ""},
         {"[]", ""},
         {"{}", ""},
         {"\"a\"", "a"},
         {"5", TYPE_ERROR},
         {"true", TYPE_ERROR},
         {"[1]", TYPE_ERROR},
         {"{\"x\":1}", TYPE_ERROR}});
  Check("strict text", AsText(ReadStrictText),
        {{"missing", ""}, {"\"a\"", "a"}, {"null", TYPE_ERROR}, {"[]", TYPE_ERROR}, {"5", TYPE_ERROR}});
  Check("required text", AsText(ReadRequiredText),
        {{"\"a\"", "a"}, {"missing", TYPE_ERROR}, {"null", TYPE_ERROR}, {"7", TYPE_ERROR}});
}

TEST(JsonReaderTest, NumberRules) {
  // Fractions are cut towards zero, so -12.9 gives -12. The largest 64-bit value must come back
  // exactly, which a detour through double would not manage, and 1e300 does not fit and is
  // refused.
  Check("required 64-bit number", AsText(ReadRequiredInt64),
        {{"12", "12"},
         {"-3", "-3"},
         {"12.9", "12"},
         {"-12.9", "-12"},
         {"9223372036854775807", "9223372036854775807"},
         {"missing", TYPE_ERROR},
         {"null", TYPE_ERROR},
         {"true", TYPE_ERROR},
         {"\"5\"", TYPE_ERROR},
         {"1e300", TYPE_ERROR}});
  // Ids keep the low 32 bits: 4294967297 is 2^32 + 1 and gives 1, while 4294967295 has all 32 bits
  // set and gives -1. Booleans are accepted here.
  Check("required 32-bit id", AsText(ReadRequiredId),
        {{"true", "1"},
         {"false", "0"},
         {"7", "7"},
         {"4294967297", "1"},
         {"4294967295", "-1"},
         {"12.9", "12"},
         {"missing", TYPE_ERROR},
         {"null", TYPE_ERROR},
         {"\"1\"", TYPE_ERROR},
         {"[]", TYPE_ERROR}});
  // It wraps and truncates like the id, but refuses booleans.
  Check("required 32-bit number", AsText(ReadRequiredInt32),
        {{"7", "7"},
         {"4294967297", "1"},
         {"2.5", "2"},
         {"true", TYPE_ERROR},
         {"missing", TYPE_ERROR},
         {"null", TYPE_ERROR}});
  Check("lenient 32-bit number", AsText(ReadLenientInt32),
        {{"missing", "0"},
         {"null", "0"},
         {"[]", "0"},
         {"{}", "0"},
         {"3", "3"},
         {"\"3\"", TYPE_ERROR},
         {"true", TYPE_ERROR}});
  Check("lenient 64-bit number", AsText(ReadLenientInt64),
        {{"missing", "0"}, {"null", "0"}, {"1700000000000", "1700000000000"}, {"\"1\"", TYPE_ERROR}});
}

TEST(JsonReaderTest, BooleanRule) {
  // There is no truthiness: the number 1 and the text "true" are errors.
  Check("lenient boolean", AsText(ReadLenientBool),
        {{"missing", "false"},
         {"null", "false"},
         {"[]", "false"},
         {"{}", "false"},
         {"true", "true"},
         {"false", "false"},
         {"1", TYPE_ERROR},
         {"\"true\"", TYPE_ERROR}});
  // The message is checked as well as the type, since it has to name both the wanted and the found
  // type.
  try {
    ReadLenientBool(json{{"k", 1}}, "k");
    FAIL() << "no type error";
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be boolean, but is number"), std::string::npos)
        << e.what();
  }
}

TEST(JsonReaderTest, KeyedReadsRefuseElementsThatAreNoObject) {
  // A null under the key counts as absent for the lenient readers, but a null in place of the
  // whole object is an error.
  for (const char* element : {"[1]", "5", "\"x\"", "null"}) {
    SCOPED_TRACE(element);
    const json value = json::parse(element);
    EXPECT_THROW(ReadLenientText(value, "k"), json::type_error);
    EXPECT_THROW(ReadStrictText(value, "k"), json::type_error);
    EXPECT_THROW(ReadLenientBool(value, "k"), json::type_error);
  }
}

TEST(JsonReaderTest, ValueOrReturnsDefaultsForAbsentKeys) {
  const json object = {{"s", "text"}, {"n", 5.7}, {"b", true}, {"z", nullptr}, {"a", {1, 2}}};
  EXPECT_EQ(JsonValueOr<std::string>(object, "s", "d"), "text");
  EXPECT_EQ(JsonValueOr<std::string>(object, "z", "d"), "d");
  EXPECT_EQ(JsonValueOr<std::string>(object, "missing", "d"), "d");
  // Unlike the keyed readers above, this one answers the default when the value is no object at
  // all.
  EXPECT_EQ(JsonValueOr<std::string>(json::array(), "s", "d"), "d");
  EXPECT_THROW(JsonValueOr<std::string>(object, "n", "d"), json::type_error);
  EXPECT_EQ(JsonValueOr<int64_t>(object, "n", 9), 5);
  EXPECT_THROW(JsonValueOr<int64_t>(object, "s", 9), json::type_error);
  // A boolean converts to 1 here, while JsonNumber32Or below refuses the same value.
  EXPECT_EQ(JsonValueOr<int32_t>(object, "b", 9), 1);
  EXPECT_EQ(JsonValueOr<int32_t>(object, "z", 9), 9);
  EXPECT_THROW(JsonNumber32Or(object, "b", 9), json::type_error);
  EXPECT_EQ(JsonNumber32Or(object, "n", 9), 5);
  EXPECT_EQ(JsonValueOr<json>(object, "a", json()), json({1, 2}));
}

TEST(JsonReaderTest, DumpIsCompactSortedAndReplacesInvalidUtf8) {
  const json value = {{"b", 1}, {"a", "x y"}, {"c", {{"z", 1}, {"y", 2}}}};
  // Keys come out in sorted order at each level, whatever the order of insertion, and the space
  // inside the text stays.
  EXPECT_EQ(DumpJson(value), R"({"a":"x y","b":1,"c":{"y":2,"z":1}})");
  EXPECT_EQ(DumpJson(json{{"msg", "\xe4\xb8\xad"}}), "{\"msg\":\"\xe4\xb8\xad\"}");
  // The literal is split after \xff because a following b would be read as another hex digit. The
  // invalid byte becomes U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(DumpJson(json{{"msg",
                           "a\xff"
                           "b"}}),
            "{\"msg\":\"a\xef\xbf\xbd"
            "b\"}");
}

TEST(JsonReaderTest, ParseRefusesComments) {
  EXPECT_THROW(ParseJson("[1] // note"), json::parse_error);
  EXPECT_EQ(ParseJson("[1]"), json({1}));
}

}  // namespace
}  // namespace QZDL
