/*
 * Pins down what the JSON reader gives its callers, from raw text to typed values. ParseJson takes
 * a whole text and ParseJsonStream just the first value in one, and each returns either a document
 * or an error with kind, message and offset. Nodes keep the source spelling beside the decoded
 * value, and the typed getters turn them into C++ values or into an error that names the field.
 * Nodes can also be built by hand from plain text, in which case the getters read numbers and
 * booleans out of that text.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace kvitra {
namespace {

// A failed parse is recorded without stopping the test, and the caller gets an empty document
// instead. The result is returned by value, so callers hold it in a local while they use
// references into its nodes.
JsonDocument Parse(std::string_view text) {
  auto doc = ParseJson(text);
  EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().message);
  return doc ? std::move(*doc) : JsonDocument();
}

TEST(JsonReaderTest, KeepsRawTokensAndOffsets) {
  const std::string text =
      R"( {"taxType": "VAT\u005fABLE", "amount" : 12.50 , "list":[ 1, {"x": null} ] ,)"
      R"("name":"a\"b\u00e9\n", "ok":true, "empty": {} } )";
  JsonDocument doc = Parse(text);
  const JsonNode& root = doc.Root();
  ASSERT_TRUE(root.IsObject());
  // Node offsets count from zero: the text opens with one space, so the brace is at index 1.
  // Syntax error offsets count differently, see the table further down.
  EXPECT_EQ(root.Offset(), 1u);
  // The raw text of a container runs from its opening to its closing bracket with the inner
  // spacing untouched. Only the one space before and the one after the object are cut, hence size
  // minus 2.
  EXPECT_EQ(root.Raw(), std::string_view(text).substr(1, text.size() - 2));
  ASSERT_EQ(root.Keys().size(), 6u);
  EXPECT_EQ(root.Keys()[0], "taxType");

  const JsonNode* tax = root.Find("taxType");
  ASSERT_NE(tax, nullptr);
  EXPECT_EQ(tax->Raw(), R"("VAT\u005fABLE")");
  EXPECT_EQ(tax->StringValue(), "VAT_ABLE");
  EXPECT_EQ(tax->Offset(), text.find("\"VAT"));
  // Strings that came from JSON are not textual, so a number in quotes stays a string for the
  // integer getters. Nodes made with MakeString are the other case.
  EXPECT_FALSE(tax->Textual());

  // The trailing zero survives because the token is kept as text and not rebuilt from a parsed
  // number.
  EXPECT_EQ(root.Find("amount")->Raw(), "12.50");
  EXPECT_EQ(root.Find("amount")->Type(), JsonType::kNumber);

  const JsonNode* list = root.Find("list");
  EXPECT_EQ(list->Raw(), R"([ 1, {"x": null} ])");
  ASSERT_EQ(list->Elements().size(), 2u);
  EXPECT_EQ(list->Elements()[1].Raw(), R"({"x": null})");
  EXPECT_EQ(list->Elements()[1].Find("x")->Raw(), "null");
  // Lookup ignores case in nested objects too. A member holding null is found as a null node,
  // while an absent one gives a null pointer, as "missing" does below.
  EXPECT_TRUE(list->Elements()[1].Find("X")->IsNull());

  EXPECT_EQ(root.Find("name")->StringValue(), "a\"b\xc3\xa9\n");
  EXPECT_TRUE(root.Find("ok")->BoolValue());
  EXPECT_EQ(root.Find("empty")->Raw(), "{}");
  EXPECT_EQ(root.Find("missing"), nullptr);

  // The nodes stay valid when the document moves.
  JsonDocument moved = std::move(doc);
  EXPECT_EQ(moved.Root().Find("TAXTYPE")->Raw(), R"("VAT\u005fABLE")");
}

// Any kind of value may stand alone as a document. Whitespace around it is accepted but is not
// part of Raw, so " 12.50 " yields "12.50", and "-0" keeps its sign.
TEST(JsonReaderTest, ScalarDocuments) {
  const struct {
    const char* text;
    JsonType type;
    const char* raw;
  } cases[] = {
      {"\"x\"", JsonType::kString, "\"x\""}, {" 12.50 ", JsonType::kNumber, "12.50"},
      {"-0", JsonType::kNumber, "-0"},       {"null", JsonType::kNull, "null"},
      {"\ttrue\n", JsonType::kBool, "true"}, {"[]", JsonType::kArray, "[]"},
  };
  for (const auto& c : cases) {
    JsonDocument doc = Parse(c.text);
    EXPECT_EQ(doc.Root().Type(), c.type) << c.text;
    EXPECT_EQ(doc.Root().Raw(), c.raw) << c.text;
  }
}

TEST(JsonReaderTest, FindIgnoresAsciiCaseAndTakesTheLastMatch) {
  // "Type", "TYPE" and "tyPE" are one name to Find, and the last in the text wins, giving "c".
  JsonDocument doc = Parse(R"({"Type":"a","other":1,"TYPE":"b","tyPE":"c","x":2})");
  EXPECT_EQ(doc.Root().Find("type")->StringValue(), "c");
  EXPECT_EQ(doc.Root().Find("OTHER")->Raw(), "1");
  // Names must match over their full length; a prefix finds nothing.
  EXPECT_EQ(doc.Root().Find("typ"), nullptr);
  EXPECT_EQ(doc.Root().Find("x")->Find("y"), nullptr);  // not an object
}

// Text with no value in it has its own message, "EOF", unlike text that breaks off inside a value.
// The offset stays 0 even when whitespace was read first.
TEST(JsonReaderTest, EmptyInputIsEof) {
  for (const char* text : {"", "  \n\t "}) {
    auto doc = ParseJson(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().kind, JsonError::Kind::kSyntax);
    EXPECT_EQ(doc.error().message, "EOF");
    EXPECT_EQ(doc.error().offset, 0u);
  }
}

TEST(JsonReaderTest, SyntaxErrorsCarryOffsetAndMessage) {
  const struct {
    std::string text;
    // Counts the bytes read up to and including the offending one, so it is one more than the
    // zero-based index. In {"a":x} the x has index 5 and the offset is 6. When the text runs out,
    // the offset is its length: {"a": gives 5.
    size_t offset;
    // The wording tells what the parser was looking for when it stopped. In [01] the 0 is already
    // a complete number, so the 1 is refused as something after an array element and not as a bad
    // digit. Unprintable bytes are shown escaped, and a byte order mark is refused at its first
    // byte, \xef.
    std::string message;
  } cases[] = {
      {R"({"a":x})", 6, "invalid character 'x' looking for beginning of value"},
      {R"({"a":1,})", 8, "invalid character '}' looking for beginning of object key string"},
      {R"({1:2})", 2, "invalid character '1' looking for beginning of object key string"},
      {R"([1,])", 4, "invalid character ']' looking for beginning of value"},
      {R"([1 2])", 4, "invalid character '2' after array element"},
      {R"([01])", 3, "invalid character '1' after array element"},
      {R"({"a" 1})", 6, "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", 8, "invalid character '\"' after object key:value pair"},
      {R"({"a":1} x)", 9, "invalid character 'x' after top-level value"},
      {R"({"a":1}})", 8, "invalid character '}' after top-level value"},
      {"1 2", 3, "invalid character '2' after top-level value"},
      {R"({"a":)", 5, "unexpected end of JSON input"},
      {R"(["ab)", 4, "unexpected end of JSON input"},
      {R"([1,2)", 4, "unexpected end of JSON input"},
      {"-", 1, "unexpected end of JSON input"},
      {R"([tru])", 5, "invalid character ']' in literal true (expecting 'e')"},
      {"nulL", 4, "invalid character 'L' in literal null (expecting 'l')"},
      {"[-x]", 3, "invalid character 'x' in numeric literal"},
      {"[+1]", 2, "invalid character '+' looking for beginning of value"},
      {"[.5]", 2, "invalid character '.' looking for beginning of value"},
      {"[1.]", 4, "invalid character ']' after decimal point in numeric literal"},
      {"[1e]", 4, "invalid character ']' in exponent of numeric literal"},
      {"[1e+x]", 5, "invalid character 'x' in exponent of numeric literal"},
      {"[NaN]", 2, "invalid character 'N' looking for beginning of value"},
      {"['a']", 2, "invalid character '\\'' looking for beginning of value"},
      {"[\"a\x01\"]", 4, "invalid character '\\x01' in string literal"},
      {"[\"a\n\"]", 4, "invalid character '\\n' in string literal"},
      {R"(["\q"])", 4, "invalid character 'q' in string escape code"},
      {R"(["\u12g4"])", 7, "invalid character 'g' in \\u hexadecimal character escape"},
      {"[\"\xff\"]", 3, "invalid UTF-8 in string literal"},
      {"\xef\xbb\xbf{}", 1, "invalid character '\\xef' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto doc = ParseJson(c.text);
    // Must stop the test here, since the checks below read error(), which has meaning only for a
    // failed parse.
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().kind, JsonError::Kind::kSyntax) << c.text;
    EXPECT_EQ(doc.error().offset, c.offset) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
  }
}

TEST(JsonReaderTest, NestingDepthIsLimited) {
  // Builds arrays inside one another: a depth of 2 gives [[]].
  const auto nested = [](int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
  };
  // The limit itself is still allowed; one level more is refused.
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth)).has_value());
  auto deep = ParseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, JsonError::Kind::kSyntax);
  EXPECT_EQ(deep.error().message, "exceeded max depth");
  // The bracket that goes too deep has index kMaxJsonDepth, and error offsets are one past the
  // index.
  EXPECT_EQ(deep.error().offset, size_t(kMaxJsonDepth) + 1);
  // Far too deep must fail cleanly as well, without exhausting the stack.
  EXPECT_FALSE(ParseJson(std::string(1'000'000, '[')).has_value());
  EXPECT_FALSE(ParseJson(std::string(500'000, '{')).has_value());
}

TEST(JsonReaderTest, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string text =
      R"({"k\udc00": "x\ud800y", "pair": "\ud83d\ude00", "list": ["\ud800\ud800\udc00", )"
      R"("\\ud800", "\uDBFF"], "n": 7})";
  JsonDocument doc = Parse(text);
  const JsonNode& root = doc.Root();
  EXPECT_EQ(root.Raw(), text);
  // Keys are decoded by the same rule as values.
  EXPECT_EQ(root.Keys()[0], "k\uFFFD");
  // Elements on an object gives the member values in the order of the text, so index 0 is the
  // value of the first key.
  const JsonNode& lone = root.Elements()[0];
  EXPECT_EQ(lone.StringValue(), "x\uFFFDy");
  EXPECT_EQ(lone.Raw(), R"("x\ud800y")");  // the body's own text
  EXPECT_EQ(lone.Offset(), text.find("\"x"));
  // A proper pair is joined into one character: 0x10000 + (0x3d << 10) + 0x200 is 0x1F600.
  EXPECT_EQ(root.Find("pair")->StringValue(), "\U0001F600");
  const auto& list = root.Find("list")->Elements();
  EXPECT_EQ(list[0].StringValue(), "\uFFFD\U00010000");  // a lone high, then a pair
  EXPECT_EQ(list[1].StringValue(), R"(\ud800)");         // an escaped backslash, not an escape
  EXPECT_EQ(list[2].StringValue(), "\uFFFD");
  EXPECT_EQ(list[2].Raw(), R"("\uDBFF")");
  // The text ends in 7}, so the 7 is the second byte from the end. Replacing escapes earlier in
  // the text must not shift it.
  EXPECT_EQ(root.Find("n")->Offset(), text.size() - 2);
  EXPECT_EQ(Parse(R"("\udc00")").Root().StringValue(), "\uFFFD");

  // Malformed text elsewhere is still reported where it is.
  auto bad = ParseJson(R"(["\ud800", x])");
  ASSERT_FALSE(bad.has_value());
  // The escape counts as the six characters typed, not as the three bytes of U+FFFD: x has index
  // 11, so the offset is 12.
  EXPECT_EQ(bad.error().offset, 12u);
  EXPECT_EQ(bad.error().message, "invalid character 'x' looking for beginning of value");
}

// The stream form stops at the end of the first value and does not look at what follows, so even a
// stray \xff after the string does no harm. ParseJson refuses such trailing text.
TEST(JsonReaderTest, StreamReadsOnlyTheFirstValue) {
  const struct {
    std::string text;
    // A number has no closing mark; it ends at the first byte that cannot continue it, which is
    // why "5x" gives "5".
    std::string raw;
  } values[] = {
      {R"( {"a":1} {"b":2})", R"({"a":1})"},
      {"[1,[2]]]]", "[1,[2]]"},
      {"5x", "5"},
      {"true}", "true"},
      {"\"s\"\xff", "\"s\""},
      {"null 1", "null"},
  };
  for (const auto& v : values) {
    auto doc = ParseJsonStream(v.text);
    ASSERT_TRUE(doc.has_value()) << v.text << ": " << doc.error().message;
    EXPECT_EQ(doc->Root().Raw(), v.raw) << v.text;
  }
  const struct {
    std::string text;
    size_t offset;
    // Text that breaks off is reported as "unexpected EOF" here, where ParseJson says "unexpected
    // end of JSON input". Errors inside the value read the same in both.
    std::string message;
  } errors[] = {
      {" \n", 0, "EOF"},
      {R"({"a":)", 5, "unexpected EOF"},
      {"tru", 3, "unexpected EOF"},
      {"[1,x] 2", 4, "invalid character 'x' looking for beginning of value"},
      {"[\"\xff\"]", 3, "invalid UTF-8 in string literal"},
  };
  for (const auto& e : errors) {
    auto doc = ParseJsonStream(e.text);
    ASSERT_FALSE(doc.has_value()) << e.text;
    EXPECT_EQ(doc.error().offset, e.offset) << e.text;
    EXPECT_EQ(doc.error().message, e.message) << e.text;
  }
}

TEST(JsonReaderTest, TypedGettersFollowTheDecoder) {
  const std::string text =
      R"({"s":"x","n":42,"f":1.5,"big":1e99,"neg":-1,"b":true,"z":null,"arr":[1],"obj":{}, )"
      R"("i32":3000000000,"u":18446744073709551615})";
  JsonDocument doc = Parse(text);
  const JsonNode& r = doc.Root();
  // Gives the index just past the first occurrence of the token, so a token used here must not
  // appear earlier in the text. For "42" that is 15.
  const auto end_of = [&](std::string_view token) { return text.find(token) + token.size(); };

  EXPECT_EQ(r.Find("s")->AsString("s").value(), "x");
  // Null is accepted by the getters and gives the empty value of the type: "", 0 or false.
  EXPECT_EQ(r.Find("z")->AsString("z").value(), "");
  EXPECT_EQ(r.Find("n")->AsInt64("n").value(), 42);
  EXPECT_EQ(r.Find("z")->AsInt64("z").value(), 0);
  EXPECT_EQ(r.Find("neg")->AsInt32("neg").value(), -1);
  // The largest unsigned 64-bit value must come through exactly, which a detour through double
  // would not allow.
  EXPECT_EQ(r.Find("u")->AsUint64("u").value(), 18446744073709551615u);
  EXPECT_TRUE(r.Find("b")->AsBool("b").value());
  EXPECT_FALSE(r.Find("z")->AsBool("z").value());

  const struct {
    const char* key;
    std::string expected;
    // The number's own text is added only when the target is an integer type: 1.5 into int64 says
    // "number 1.5", while 42 into string says just "number".
    std::string got;
    // Type errors point just past a scalar, but just past the opening bracket of an array or
    // object.
    size_t offset;
  } cases[] = {
      {"n", "string", "number", end_of("42")},
      {"b", "string", "bool", end_of("true")},
      {"arr", "string", "array", text.find("[1]") + 1},
      {"obj", "string", "object", text.find("{}") + 1},
      {"s", "int64", "string", end_of("\"x\"")},
      {"f", "int64", "number 1.5", end_of("1.5")},
      {"big", "int64", "number 1e99", end_of("1e99")},
      {"i32", "int32", "number 3000000000", end_of("3000000000")},
      {"neg", "uint64", "number -1", end_of("-1")},
      {"n", "bool", "number", end_of("42")},
  };
  for (const auto& c : cases) {
    const JsonNode* node = r.Find(c.key);
    // The getter does not know where its node sits; the caller passes the path, and it comes back
    // unchanged in the error.
    const std::string field = std::string("receipt.") + c.key;
    // Stays default-built if no branch below matches, so a new row needs an expected type that one
    // of them names.
    JsonError error;
    if (c.expected == "string") error = node->AsString(field).error();
    if (c.expected == "int64") error = node->AsInt64(field).error();
    if (c.expected == "int32") error = node->AsInt32(field).error();
    if (c.expected == "uint64") error = node->AsUint64(field).error();
    if (c.expected == "bool") error = node->AsBool(field).error();
    EXPECT_EQ(error.kind, JsonError::Kind::kType) << c.key;
    EXPECT_EQ(error.expected, c.expected) << c.key;
    EXPECT_EQ(error.got, c.got) << c.key;
    EXPECT_EQ(error.field, field) << c.key;
    EXPECT_EQ(error.offset, c.offset) << c.key;
  }
  EXPECT_EQ(r.Find("f")->AsInt64("x.f").error().Text(),
            "cannot unmarshal number 1.5 into field x.f of type int64");
}

// Decimals may come as a number or as a string holding one, exponent included: "-1.5e2" becomes
// -150. Null counts as zero.
TEST(JsonReaderTest, DecimalsFromNumbersAndStrings) {
  JsonDocument doc =
      Parse(R"({"num":12.50,"str":"12.50","exp":"-1.5e2","null":null,"empty":"","bad":"abc",)"
            R"("flag":true,"list":[1]})");
  const JsonNode& r = doc.Root();
  EXPECT_EQ(r.Find("num")->AsDecimal("num")->ToString(), "12.5");
  EXPECT_EQ(r.Find("str")->AsDecimal("str")->ToString(), "12.5");
  EXPECT_EQ(r.Find("exp")->AsDecimal("exp")->ToString(), "-150");
  EXPECT_TRUE(r.Find("null")->AsDecimal("null")->IsZero());
  // An empty string from JSON is an error here, whereas a blank textual node reads as zero. Wrong
  // types such as true or [1] also give kOther, not kType.
  for (const char* key : {"empty", "bad", "flag", "list"}) {
    auto d = r.Find(key)->AsDecimal(key);
    ASSERT_FALSE(d.has_value()) << key;
    EXPECT_EQ(d.error().kind, JsonError::Kind::kOther) << key;
    EXPECT_FALSE(d.error().message.empty());
  }
  EXPECT_EQ(r.Find("bad")->AsDecimal("bad").error().message, "can't convert abc to decimal");
}

TEST(JsonReaderTest, DataObjectsComeBackSortedWithShortNumbers) {
  JsonDocument doc = Parse(R"({"data":{"b":1.50,"a":[true,null],"c":{"y":1.0,"x":"<"},"b":2.50},)"
                           R"("none":null,"huge":1e999,"tiny":1e-400})");
  const JsonNode& r = doc.Root();
  auto data = r.Find("data")->AsValue("data");
  // There are two layers to unwrap: the outer one tells whether the conversion worked, the inner
  // one is empty when the node was null.
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(data->has_value());
  // The second "b" replaces the first, keys come out sorted at both levels, and numbers are
  // shortened: 2.50 to 2.5 and 1.0 to 1.
  EXPECT_EQ(ToJson(**data), R"({"a":[true,null],"b":2.5,"c":{"x":"\u003c","y":1}})");
  EXPECT_FALSE(r.Find("none")->AsValue("none")->has_value());
  auto huge = r.Find("huge")->AsValue("huge");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, JsonError::Kind::kType);
  // 1e999 is beyond the range of a double and is refused, while 1e-400 below is too small for one
  // and quietly becomes 0.
  EXPECT_EQ(huge.error().expected, "float64");
  EXPECT_EQ(huge.error().got, "number 1e999");
  EXPECT_EQ(r.Find("tiny")->AsValue("tiny")->value(), JsonValue(0.0));
}

// Values made with MakeString carry bare text, so the getters parse that text instead of demanding
// a JSON number or boolean. The same node can be read as a number or as a string.
TEST(JsonReaderTest, TextualNodesReadNumbersAndBooleansFromText) {
  JsonNode form = JsonNode::MakeObject();
  form.AddMember("posId", JsonNode::MakeString("42"));
  form.AddMember("easy", JsonNode::MakeString("true"));
  form.AddMember("amount", JsonNode::MakeString("12.50"));
  form.AddMember("type", JsonNode::MakeString("B2C_RECEIPT"));
  form.AddMember("blank", JsonNode::MakeString(""));
  form.AddMember("word", JsonNode::MakeString("abc"));
  // AddMember returns the member as stored in the form, so the appends below fill the list that
  // Find reaches later.
  JsonNode& list = form.AddMember("list", JsonNode::MakeArray());
  list.Append(JsonNode::MakeString("7"));
  list.Append(JsonNode::MakeNull());

  EXPECT_EQ(form.Find("POSID")->AsInt64("posId").value(), 42);
  EXPECT_EQ(form.Find("posId")->AsUint64("posId").value(), 42u);
  EXPECT_EQ(form.Find("posId")->AsString("posId").value(), "42");
  EXPECT_TRUE(form.Find("easy")->AsBool("easy").value());
  EXPECT_EQ(form.Find("amount")->AsDecimal("amount")->ToString(), "12.5");
  EXPECT_TRUE(form.Find("type")->Textual());
  EXPECT_EQ(form.Find("type")->Raw(), "B2C_RECEIPT");
  // Blank text reads as zero or false instead of failing to parse.
  EXPECT_EQ(form.Find("blank")->AsInt64("blank").value(), 0);
  EXPECT_FALSE(form.Find("blank")->AsBool("blank").value());
  EXPECT_TRUE(form.Find("blank")->AsDecimal("blank")->IsZero());

  auto bad = form.Find("word")->AsInt64("word");
  ASSERT_FALSE(bad.has_value());
  // Text that does not parse is kOther and not kType, and its message quotes the text without
  // naming the field.
  EXPECT_EQ(bad.error().kind, JsonError::Kind::kOther);
  EXPECT_EQ(bad.error().message, "parsing \"abc\": invalid syntax");
  EXPECT_EQ(form.Find("word")->AsBool("word").error().kind, JsonError::Kind::kOther);

  EXPECT_EQ(form.Find("list")->Elements()[0].AsInt32("list").value(), 7);
  EXPECT_EQ(JsonNode::MakeNull().Raw(), "null");
  auto value = form.AsValue("");
  ASSERT_TRUE(value.has_value());
  // Conversion to a value does not guess types: "42" and "true" stay strings, and only the null
  // node becomes null.
  EXPECT_EQ(ToJson(**value),
            R"({"amount":"12.50","blank":"","easy":"true","list":["7",null],"posId":"42",)"
            R"("type":"B2C_RECEIPT","word":"abc"})");
}

}  // namespace
}  // namespace kvitra
