#include "web/binding.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/xml_depth.h"

namespace kvitra::web {
namespace {

// A field the body does not mention keeps its default, which is how the tests see that nothing was
// bound.
struct Record {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
};

JsonBinder BinderFor(Record& r) {
  // The record is captured by reference and must outlive the binder. Fields are bound in a fixed
  // order and the first error ends the work, so {"name":"a","count":"x"} fails with name already
  // set.
  return [&r](const JsonNode& node) -> std::expected<void, JsonError> {
    if (const JsonNode* n = node.Find("name")) {
      auto v = n->AsString("name");
      if (!v) return std::unexpected(v.error());
      r.name = *v;
    }
    if (const JsonNode* n = node.Find("count")) {
      // The name passed here is the one that comes back in the error text, as field=count.
      auto v = n->AsInt64("count");
      if (!v) return std::unexpected(v.error());
      r.count = *v;
    }
    if (const JsonNode* n = node.Find("tags")) {
      if (n->IsArray()) {
        for (const JsonNode& t : n->Elements()) r.tags.push_back(t.StringValue());
      } else {
        // A field given once can arrive as a plain value instead of an array, so both forms are
        // accepted. Tags are appended, so binding twice into one record would pile them up.
        r.tags.push_back(n->StringValue());
      }
    }
    return {};
  };
}

Status BindBody(std::string content_type, std::string body, Record& record, bool chunked = false) {
  static const SystemClock clock;
  Request request;
  request.method = "POST";
  request.path = "/rest/receipt";
  request.headers.emplace_back("Content-Type", std::move(content_type));
  if (chunked) {
    request.headers.emplace_back("Transfer-Encoding", "chunked");
  } else {
    request.headers.emplace_back("Content-Length", std::to_string(body.size()));
  }
  request.body = std::move(body);
  RequestContext ctx(std::move(request), clock);
  return Bind(ctx, BinderFor(record));
}

TEST(BindTest, BodiesByContentType) {
  struct Case {
    std::string type, body;
    std::string name;
    int64_t count;
    std::vector<std::string> tags;
  };
  // The count part carries a filename, which makes it an uploaded file and not a form value. The
  // case therefore expects count to stay 0 and not become 99.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nm p\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"tags\"\r\n\r\nx\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"tags\"\r\n\r\ny\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"count\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n99\r\n"
      "--XyZ--\r\n";
  // Two less obvious cases: "NAME" still binds to name, so case is ignored, and in a form a+b%21
  // becomes "a b!", with the plus read as a space.
  const std::vector<Case> cases = {
      {"application/json", R"({"name":"a","count":2,"tags":["x"]})", "a", 2, {"x"}},
      {"application/json; charset=UTF-8", R"({"NAME":"b"})", "b", 0, {}},
      {"application/xml",
       "<r><name>a &amp; b</name><count>3</count><tags>x</tags><tags>y</tags></r>",
       "a & b",
       3,
       {"x", "y"}},
      {"text/xml; charset=utf-8", "<?xml version=\"1.0\"?><r><count>5</count></r>", "", 5, {}},
      {"application/x-www-form-urlencoded",
       "name=a+b%21&count=4&tags=x&tags=y",
       "a b!",
       4,
       {"x", "y"}},
      {"multipart/form-data; boundary=XyZ", multipart, "m p", 0, {"x", "y"}},
      {"text/plain", "", "", 0, {}},  // no body: nothing to bind, whatever the type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    Record r;
    const Status s = BindBody(c.type, c.body, r);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.tags, c.tags);
  }
}

TEST(BindTest, FailureTexts) {
  struct Case {
    std::string type, body;
    std::string text;
    bool chunked = false;
  };
  // The offset counts the bytes read up to the error. {"name": is 8 bytes long, hence offset=8; in
  // the count case the value "x" ends at byte 23, hence offset=23.
  const std::vector<Case> cases = {
      {"text/plain", "hello", "code=415, message=Unsupported Media Type"},
      {"application/json", R"({"name":)",
       "code=400, message=Syntax error: offset=8, error=unexpected end of JSON input, "
       "internal=unexpected end of JSON input"},
      {"application/json", R"({"name":"a","count":"x"})",
       "code=400, message=Unmarshal type error: expected=int64, got=string, field=count, "
       "offset=23, internal=cannot unmarshal string into field count of type int64"},
      {"application/json", "", "code=400, message=Syntax error: offset=0, error=EOF, internal=EOF",
       true},
      {"application/x-www-form-urlencoded", "name=%zz",
       "code=400, message=invalid URL escape \"%zz\", internal=invalid URL escape \"%zz\""},
      // The escape that failed is named, not the first one of the value.
      {"application/x-www-form-urlencoded", "count=1&name=%41%zz",
       "code=400, message=invalid URL escape \"%zz\", internal=invalid URL escape \"%zz\""},
      {"application/x-www-form-urlencoded", "na%6de=x%4",
       "code=400, message=invalid URL escape \"%4\", internal=invalid URL escape \"%4\""},
      {"multipart/form-data", "--a--",
       "code=400, message=no multipart boundary param in Content-Type, "
       "internal=no multipart boundary param in Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    Record r;
    const Status s = BindBody(c.type, c.body, r, c.chunked);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.text);
  }
  Record r;
  // The wording after the line number is left open, so only the beginning of the message is
  // compared.
  const Status xml = BindBody("application/xml", "<r><name>a</r>", r);
  ASSERT_FALSE(xml);
  EXPECT_TRUE(xml.error().message.starts_with("code=400, message=XML syntax error on line 1: "))
      << xml.error().message;
}

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  // A negative count must not be passed: converted to size_t it would ask for a huge reserve.
  out.reserve(piece.size() * size_t(times));
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Nesting far beyond the limit, in shapes a naive depth count would get wrong: quotes and
// brackets inside attribute values and tag names, comments, processing instructions, CDATA and
// other <! markup between the levels, empty elements and closed siblings.
TEST(BindTest, DeeplyNestedBodiesAreRefusedBeforeParsing) {
  constexpr int k_deep = 50'000;
  const std::string xml_depth_error =
      "code=400, message=XML syntax error on line 1: exceeded max depth, "
      "internal=XML syntax error on line 1: exceeded max depth";
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"", "<a>"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>", "<a>"},
      {"", "<a x=\"></b>\" y='</b>' >"},
      {"", "<a\"'>"},
      {"", "<a><!-- </a> --><?pi </a>?><![CDATA[</a>]]><!x </a>>"},
      {"", "<a><?></a>?><!DOCTYPE d [[</a>]]>"},
      {"", "<a/><a></a><a>"},
  };
  for (const auto& [prefix, level] : shapes) {
    SCOPED_TRACE(level);
    Record r;
    const Status s = BindBody("application/xml", prefix + Repeat(level, k_deep), r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, xml_depth_error);
  }
  Record r;
  const Status json = BindBody("application/json", Repeat(R"({"a":[)", k_deep), r);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message,
            "code=400, message=Syntax error: offset=3073, error=exceeded max depth, "
            "internal=exceeded max depth");

  // At the limit the body still binds.
  const Status deepest = BindBody("application/xml",
                                  "<r><name>n</name>" + Repeat("<a>", kMaxXmlDepth - 1) + "x" +
                                      Repeat("</a>", kMaxXmlDepth - 1) + "</r>",
                                  r);
  ASSERT_TRUE(deepest) << deepest.error().message;
  EXPECT_EQ(r.name, "n");
  const Status beyond =
      BindBody("application/xml",
               "<r>\n" + Repeat("<a>", kMaxXmlDepth) + Repeat("</a>", kMaxXmlDepth) + "</r>", r);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message,
            "code=400, message=XML syntax error on line 2: exceeded max depth, "
            "internal=XML syntax error on line 2: exceeded max depth");
}

// Many distinct field names: collecting them must stay linear (bench/binding_bench.cpp
// measures it); here they only have to bind, with repeated names still gathered in order.
TEST(BindTest, BodiesWithManyFieldsBind) {
  constexpr int k_fields = 20'000;
  std::string form;
  std::string xml = "<r>";
  for (int i = 0; i < k_fields; ++i) {
    form += fmt::format("k{}=v&", i);
    xml += fmt::format("<k{}>v</k{}>", i, i);
  }
  form += "tags=x&name=last&tags=y";
  xml += "<tags>x</tags><name>last</name><tags>y</tags></r>";
  for (const auto& [type, body] :
       {std::pair{"application/x-www-form-urlencoded", form}, std::pair{"application/xml", xml}}) {
    SCOPED_TRACE(type);
    Record r;
    const Status s = BindBody(type, body, r);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(r.name, "last");
    EXPECT_EQ(r.tags, (std::vector<std::string>{"x", "y"}));
  }
}

TEST(DecodeJsonTest, IgnoresContentTypeAndFailsOnEmptyBody) {
  Record r;
  ASSERT_TRUE(DecodeJson(R"({"count":7})", BinderFor(r)));
  EXPECT_EQ(r.count, 7);
  const Status empty = DecodeJson("", BinderFor(r));
  ASSERT_FALSE(empty);
  // Nothing at all gives "EOF", while a value cut in the middle gives "unexpected EOF" further
  // down. Neither text has the "code=400, message=" front that Bind puts before its errors.
  EXPECT_EQ(empty.error().message, "EOF");
  // Read like a stream: the first value counts, whatever follows it is left unread.
  ASSERT_TRUE(DecodeJson(R"({"count":8} {"count":9} ]])", BinderFor(r)));
  // The value is 8 and not 9, and the stray brackets cause no error, since reading stops after the
  // first object.
  EXPECT_EQ(r.count, 8);
  const Status cut = DecodeJson(R"({"count":)", BinderFor(r));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "unexpected EOF");
}

}  // namespace
}  // namespace kvitra::web
