/*
 * Fixes the exact bytes the JSON writer produces, for single strings and doubles as well as whole
 * documents in compact and indented form. JsonWriter is driven by chained calls and places the
 * commas and colons itself, and Take hands over the text and leaves the writer ready for another
 * document. ToJson does the same job for a finished JsonValue tree, whose own equality and lookup
 * rules are checked at the end.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/decimal.h"
#include "core/json_value.h"

namespace kvitra {
namespace {

// AppendQuoted adds to what the string already holds, so starting from an empty one leaves just
// the quoted text.
std::string Quoted(std::string_view s) {
  std::string out;
  JsonWriter::AppendQuoted(out, s);
  return out;
}

TEST(JsonWriterTest, EscapesStrings) {
  const struct {
    // Needs to be std::string: one input begins with a NUL byte and is built with an explicit
    // length, which a plain character pointer would lose.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"Монгол ✓ 😀 \x7f", "\"Монгол ✓ 😀 \x7f\""},
      // Invalid UTF-8: each bad byte becomes U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.in;
}

TEST(JsonWriterTest, FormatsDoublesShortest) {
  const struct {
    double in;
    // Shortest digits that read back as the same double. Plain notation runs from 1e-6 up to just
    // below 1e21, with zeros filling the places after the last needed digit; outside that range an
    // exponent is used, with a plus sign when positive. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so its neighbour is printed. NaN and infinity have no JSON form and
    // become null.
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {10.50, "10.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1234567890123456789.0, "1234567890123456800"},
      {-98765432109876543210.0, "-98765432109876540000"},
      {1e16, "10000000000000000"},
      {4.5e17, "450000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.in);
    EXPECT_EQ(w.Take(), c.out) << c.in;
  }
}

TEST(JsonWriterTest, CompactDocument) {
  JsonWriter w;
  w.BeginObject()
      .Key("id")
      .String("a<b")
      .Key("n")
      .Int(-5)
      .Key("u")
      .Uint(18446744073709551615u)
      .Key("amount")
      .Number(*Decimal::Parse("12.50"))
      .Key("ok")
      .Bool(true)
      .Key("none")
      .Null()
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("raw")
      .Raw(" { \"a\" : [ 1 , 2 ] , \"s\" : \"x < y\" } ")
      .EndObject();
  // Text given to Raw is not copied as it is: spacing outside strings is dropped, and the < inside
  // a string is escaped like any other, while the spaces in that string stay.
  EXPECT_EQ(w.Take(), R"({"id":"a\u003cb","n":-5,"u":18446744073709551615,"amount":12.5,"ok":true,)"
                      R"("none":null,"list":[1,{},[]],"raw":{"a":[1,2],"s":"x \u003c y"}})");
}

TEST(JsonWriterTest, PrettyLayout) {
  JsonWriter w(true);
  w.BeginObject()
      .Key("a")
      .Int(1)
      .Key("b")
      .BeginArray()
      .Int(1)
      .Int(2)
      .EndArray()
      .Key("c")
      .BeginObject()
      .EndObject()
      .Key("d")
      .BeginArray()
      .EndArray()
      .Key("e")
      .BeginObject()
      .Key("f")
      .Null()
      .EndObject()
      .Key("g")
      .Raw(R"({"h":[],"i":{"j":1},"k":"a, b: {c}"})")
      .EndObject();
  // Each level adds two spaces, and empty containers stay on one line. The raw fragment is laid
  // out afresh at the depth where it lands, and the punctuation inside its string "a, b: {c}"
  // causes no breaks.
  EXPECT_EQ(w.Take(), R"({
  "a": 1,
  "b": [
    1,
    2
  ],
  "c": {},
  "d": [],
  "e": {
    "f": null
  },
  "g": {
    "h": [],
    "i": {
      "j": 1
    },
    "k": "a, b: {c}"
  }
})");
  JsonWriter empty(true);
  empty.BeginArray().EndArray();
  EXPECT_EQ(empty.Take(), "[]");
}

// Keys are filled in out of order to show that output follows byte order: B (0x42), a (0x61), z
// (0x7a), then é, whose first byte is 0xc3.
TEST(JsonWriterTest, DataObjectsSortKeysAndUseShortFloats) {
  JsonValue::Object item_data;
  item_data["b"] = 1.50;
  item_data["a"] = JsonValue::Array{true, nullptr};
  JsonValue::Object nested;
  nested["z"] = 1.0;
  nested["B"] = "x";
  nested["a"] = 1e-7;
  nested["\xc3\xa9"] = 0;  // multi-byte keys sort after ASCII by bytes
  item_data["c"] = nested;
  EXPECT_EQ(ToJson(JsonValue(item_data)),
            R"({"a":[true,null],"b":1.5,"c":{"B":"x","a":1e-7,"z":1,"é":0}})");
  EXPECT_EQ(ToJson(JsonValue(JsonValue::Object{})), "{}");
  EXPECT_EQ(ToJson(JsonValue(JsonValue::Array{JsonValue("<&>")}), true),
            "[\n  \"\\u003c\\u0026\\u003e\"\n]");
}

TEST(JsonWriterTest, TakeResetsTheWriter) {
  JsonWriter w;
  w.BeginArray().Int(1);
  // Take does not ask for a finished document; the open array comes out as it is. The open level
  // must be forgotten too, or the next array would be written as a second element.
  EXPECT_EQ(w.Take(), "[1");
  w.BeginArray().Int(2).EndArray();
  EXPECT_EQ(w.Take(), "[2]");
}

TEST(JsonValueTest, EqualityAndAccess) {
  JsonValue::Object o{{"k", 1}, {"s", "t"}};
  JsonValue a(o), b(o);
  EXPECT_EQ(a, b);
  // Both values were built from the same object, so this also shows that changing one leaves the
  // other alone.
  b.AsObject()["k"] = 2;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Find("s")->AsString(), "t");
  EXPECT_EQ(a.Find("missing"), nullptr);
  EXPECT_EQ(JsonValue(1).Find("k"), nullptr);
  // The kind is compared along with the content, so 1 differs from true and null from false.
  EXPECT_NE(JsonValue(1), JsonValue(true));
  EXPECT_NE(JsonValue(), JsonValue(false));
  EXPECT_TRUE(JsonValue().IsNull());
}

}  // namespace
}  // namespace kvitra
