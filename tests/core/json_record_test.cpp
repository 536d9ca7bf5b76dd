// The record reader under the rules of posted documents and of peers' answers: what each reads,
// and how each reports a value it cannot read.
#include "core/json_record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvitra {
namespace {

struct Line {
  std::string name;
  int64_t qty = 0;
};

// The "kept" defaults tell a field the reader left alone from one it set to null or empty.
struct Order {
  std::string id = "kept";
  std::optional<std::string> note = "kept";
  std::vector<Line> lines;
  std::optional<std::map<std::string, std::string>> tags;
  bool paid = false;
};

// Overloaded on the type alone, so no Line is needed to ask for the name; error texts call a list
// of these []Line.
constexpr std::string_view ValueTypeName(std::type_identity<Line>) { return "Line"; }

// The dotted names serve the error text, as in "field lines.qty"; the member looked up is the last
// part, "qty".
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, Line& line) {
  return JsonRecord(node, at, "Line")
      .Field("lines.name", line.name)
      .Field("lines.qty", line.qty)
      .Done();
}

// Fields are read in the order listed here, not the document's, and the first that fails ends the
// reading. Reordering them changes which fault is reported: {"paid":"x","id":1} reports id.
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, Order& order) {
  return JsonRecord(node, at, "Order")
      .Field("id", order.id)
      .Field("note", order.note)
      .Field("lines", order.lines)
      .Field("tags", order.tags)
      .Field("paid", order.paid)
      .Done();
}

// An absent note or tags shows as "-", so it differs from a present but empty one.
std::string Describe(const Order& order) {
  std::string out = "id=" + order.id + " note=" + order.note.value_or("-") + " lines=";
  for (const Line& line : order.lines) out += line.name + ":" + std::to_string(line.qty) + ",";
  out += " tags=";
  if (!order.tags) out += "-";
  for (const auto& [key, value] : order.tags.value_or(std::map<std::string, std::string>()))
    out += key + ":" + value + ",";
  return out + (order.paid ? " paid" : "");
}

// What reading `node` onto a fresh order gives: the order, or the error's text and pointer.
std::string Read(const JsonNode& node, const JsonRules& rules) {
  Order order;
  // A fault in the order itself has no pointer text, so the result ends in a bare '@'. On failure,
  // whatever was already read into the order is dropped.
  if (auto read = ReadValue(node, JsonAt{"", rules}, order); !read)
    return read.error().Text() + " @" + read.error().pointer;
  return Describe(order);
}

constexpr std::string_view kUntouched = "id=kept note=kept lines= tags=-";

TEST(JsonRecordTest, JsonBodiesReadAlikeAndFaultsAreWordedByTheRules) {
  struct Case {
    std::string body;
    std::string posted;
    std::string answer;  // empty: as posted
  };
  // null at the top changes nothing, but null in a field clears it: the string becomes empty, the
  // optional has no value, and a null list element becomes a default Line, shown as ":0". Names
  // match in any case, unknown ones are skipped, and a repeated key keeps its last value, so tags
  // gives k:2.
  const std::vector<Case> cases = {
      {"null", std::string(kUntouched), ""},
      {"{}", std::string(kUntouched), ""},
      {R"({"ID":"a","id":"b","unknown":1})", "id=b note=kept lines= tags=-", ""},
      {R"({"id":null,"note":null,"lines":null,"tags":null})", "id= note=- lines= tags=-", ""},
      {R"({"lines":[null,{"NAME":"x","qty":2}],"tags":{"k":"1","k":"2"},"paid":true})",
       "id=kept note=kept lines=:0,x:2, tags=k:2, paid", ""},
      {"5", "cannot unmarshal number into value of type Order @",
       "json: cannot unmarshal number into value of type Order @"},
      {"[]", "cannot unmarshal array into value of type Order @",
       "json: cannot unmarshal array into value of type Order @"},
      {R"({"lines":{}})", "cannot unmarshal object into field lines of type []Line @/lines",
       "json: cannot unmarshal object into value of type []Line @/lines"},
      {R"({"lines":[{},"x"]})", "cannot unmarshal string into field lines of type Line @/lines/1",
       "json: cannot unmarshal string into value of type Line @/lines/1"},
      {R"({"tags":[]})", "cannot unmarshal array into field tags of type map[string]string @/tags",
       "json: cannot unmarshal array into value of type map[string]string @/tags"},
      // Scalars are worded alike; the pointer escapes '~' and '/'.
      {R"({"lines":[{"qty":"2"}]})",
       "cannot unmarshal string into field lines.qty of type int64 @/lines/0/qty", ""},
      {R"({"tags":{"a/b~":1}})",
       "cannot unmarshal number into field tags of type string @/tags/a~1b~0", ""},
      // The first field in reading order that fails ends the reading.
      {R"({"paid":"x","id":1})", "cannot unmarshal number into field id of type string @/id", ""},
  };
  for (const Case& c : cases) {
    auto document = ParseJson(c.body);
    ASSERT_TRUE(document) << c.body;
    // One parsed document is read under both rules, each time onto a fresh order, so neither
    // result affects the other.
    EXPECT_EQ(Read(document->Root(), kPostedRules), c.posted) << c.body;
    EXPECT_EQ(Read(document->Root(), kAnswerRules), c.answer.empty() ? c.posted : c.answer)
        << c.body;
  }
}

// XML and form bodies: an empty element is null and a lone element a list of one, where posted
// documents are read; an answer has no such shapes.
TEST(JsonRecordTest, ElementShapesAreReadOnlyWhereTheRulesReadElements) {
  JsonNode lone_line = JsonNode::MakeObject();
  lone_line.AddMember("name", JsonNode::MakeString("x"));
  // MakeString gives element text, which has no type of its own: posted rules read this "3" as the
  // number 3. A string parsed from JSON is different, as the "2" refused for the same field above
  // shows.
  lone_line.AddMember("qty", JsonNode::MakeString("3"));
  JsonNode order = JsonNode::MakeObject();
  order.AddMember("lines", std::move(lone_line));
  JsonNode empty_tags = JsonNode::MakeObject();
  empty_tags.AddMember("tags", JsonNode::MakeString(""));

  struct Case {
    // Points at the nodes above, which must outlive the cases.
    const JsonNode* node;
    std::string posted;
    std::string answer;
  };
  const JsonNode empty = JsonNode::MakeString("");
  const std::vector<Case> cases = {
      {&empty, std::string(kUntouched), "json: cannot unmarshal string into value of type Order @"},
      {&order, "id=kept note=kept lines=x:3, tags=-",
       "json: cannot unmarshal object into value of type []Line @/lines"},
      {&empty_tags, std::string(kUntouched),
       "json: cannot unmarshal string into value of type map[string]string @/tags"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(*c.node, kPostedRules), c.posted) << c.posted;
    EXPECT_EQ(Read(*c.node, kAnswerRules), c.answer) << c.answer;
  }
}

// A peer's whole answer: malformed JSON and read faults alike are the decoder's text.
TEST(JsonRecordTest, DecodeAnswerGivesTheDecodersText) {
  struct Case {
    std::string body;
    std::string error;  // empty: read
  };
  // The limit of 4 counts containers too: the object, its list and three empty lines make 5
  // values. Unlike the text from Read, the message carries no pointer to the fault.
  const std::vector<Case> cases = {
      {R"({"id":"a"})", ""},
      {"", "EOF"},
      {R"({"id":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"lines":[{},{},{}]})", "the JSON holds more than 4 values"},
      {R"({"lines":{}})", "json: cannot unmarshal object into value of type []Line"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeAnswer<Order>(c.body, 4);
    EXPECT_EQ(decoded ? "" : decoded.error().message, c.error) << c.body;
  }
}

}  // namespace
}  // namespace kvitra
