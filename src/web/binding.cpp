#include "web/binding.h"

#include <fmt/format.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/xml_depth.h"

namespace kvitra::web {

namespace {

namespace pt = boost::property_tree;

// Codes of the faults of a body that does not read; a reader's own code goes before them.
constexpr std::string_view kSyntaxCode = "BODY_SYNTAX";
constexpr std::string_view kTypeCode = "BODY_TYPE";
constexpr std::string_view kValueCode = "BODY_VALUE";
constexpr std::string_view kMediaTypeCode = "UNSUPPORTED_MEDIA_TYPE";

// An XML or form body that does not read.
JsonError OtherError(std::string message) {
  JsonError e;
  e.kind = JsonError::Kind::kOther;
  e.message = std::move(message);
  // Set here because BodyRefusal would otherwise give an error of kind kOther the value code.
  e.code = kSyntaxCode;
  return e;
}

// The refusal of a body that does not read: `text`, the fault's code and, where a value is at
// fault, its JSON Pointer.
Error BodyRefusal(std::string text, const JsonError& error) {
  // A code already set by the reader or binder wins; the kind decides only when there is none.
  Error refusal(std::move(text), ErrorKind::kInvalidInput);
  if (!error.code.empty()) {
    refusal.code = error.code;
  } else if (error.kind == JsonError::Kind::kSyntax) {
    refusal.code = kSyntaxCode;
  } else if (error.kind == JsonError::Kind::kType) {
    refusal.code = kTypeCode;
  } else {
    refusal.code = kValueCode;
  }
  // A syntax fault belongs to no single value, so it gets no path.
  if (error.kind != JsonError::Kind::kSyntax) refusal.path = error.pointer;
  return refusal;
}

// Fields in the order their names first appear; a repeated name becomes an array. The index
// keeps collecting linear in the number of fields, however many distinct names a body has.
class FieldCollector {
 public:
  void Add(std::string name, JsonNode value) {
    // The current size is the position a new name is about to take; for a known name try_emplace
    // keeps the old position. The index gets a copy of the name, which leaves the original free to
    // be moved into fields_.
    const auto [at, added] = index_.try_emplace(name, fields_.size());
    if (added) fields_.emplace_back(std::move(name), std::vector<JsonNode>{});
    fields_[at->second].second.push_back(std::move(value));
  }

  // Moves the names and values out, so it can be called once per collector. The fields a=1, b=2,
  // a=3 give {"a":["1","3"],"b":"2"}. A name that came once stays a plain value, so a list of one
  // item reaches the binder without an array around it.
  JsonNode Build() {
    JsonNode object = JsonNode::MakeObject();
    for (auto& [key, values] : fields_) {
      object.AddMember(std::move(key), values.size() == 1 ? std::move(values.front())
                                                          : JsonNode::MakeArray(std::move(values)));
    }
    return object;
  }

 private:
  std::vector<std::pair<std::string, std::vector<JsonNode>>> fields_;
  std::unordered_map<std::string, size_t> index_;  // name -> position in fields_
};

JsonNode ElementToNode(const pt::ptree& element) {
  FieldCollector children;
  bool has_children = false;
  for (const auto& [name, child] : element) {
    if (name == "<xmlattr>" || name == "<xmlcomment>") continue;
    has_children = true;
    children.Add(name, ElementToNode(child));
  }
  if (!has_children) return JsonNode::MakeString(element.data());
  return children.Build();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a `name=value` parameter in a header such as Content-Type or
// Content-Disposition; quotes removed.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view name) {
  // Starting at the first semicolon skips the media type or disposition that precedes the
  // parameters.
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = Trim(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && AsciiEqualsIgnoreCase(Trim(param.substr(0, eq)), name)) {
      std::string_view value = Trim(param.substr(eq + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    // `next` counts from the character after `pos`, hence the 1. In form-data; name="a";
    // filename="b" the first semicolon is at 9 and `next` is 9, which gives 19, the second
    // semicolon.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

JsonResult<void> RunBinder(const JsonResult<JsonNode>& node, const JsonBinder& bind) {
  if (!node) return std::unexpected(node.error());
  return bind(*node);
}

// Content-Length decides when it is present. Without it a body is expected only if
// Transfer-Encoding is there, so a request with neither header counts as having none.
bool NoBody(const RequestContext& ctx) {
  const std::string_view length = ctx.Header("Content-Length");
  if (!length.empty()) return Trim(length) == "0";
  return !ctx.HasHeader("Transfer-Encoding");
}

}  // namespace

// The 400 is part of the text only; no status is set here. The error's own text is repeated as the
// internal part, whatever the kind.
std::string BindErrorText(const JsonError& error) {
  std::string inner;
  switch (error.kind) {
    case JsonError::Kind::kSyntax:
      inner = fmt::format("Syntax error: offset={}, error={}", error.offset, error.message);
      break;
    case JsonError::Kind::kType:
      inner = fmt::format("Unmarshal type error: expected={}, got={}, field={}, offset={}",
                          error.expected, error.got, error.field, error.offset);
      break;
    case JsonError::Kind::kOther:
      inner = error.Text();
      break;
  }
  return fmt::format("code=400, message={}, internal={}", inner, error.Text());
}

JsonResult<JsonNode> XmlToNode(std::string_view xml) {
  // The parser recurses once per level: too deep a body is refused before it is parsed.
  if (const auto line = LineBeyondXmlDepth(xml)) {
    return std::unexpected(
        OtherError(fmt::format("XML syntax error on line {}: exceeded max depth", *line)));
  }
  pt::ptree tree;
  try {
    std::istringstream in{std::string(xml)};
    pt::read_xml(in, tree);
  } catch (const pt::xml_parser_error& e) {
    return std::unexpected(
        OtherError(fmt::format("XML syntax error on line {}: {}", e.line(), e.message())));
  }
  // The root's name is not looked at: <x><a>1</a></x> and <y><a>1</a></y> both give {"a":"1"}. A
  // document with no root element falls through to the EOF error.
  for (const auto& [name, element] : tree) {
    if (name == "<xmlcomment>") continue;
    return ElementToNode(element);  // the root element is the record
  }
  return std::unexpected(OtherError("EOF"));
}

JsonResult<JsonNode> UrlEncodedFormToNode(std::string_view body) {
  FieldCollector fields;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = PercentDecode(raw_key, true);
    if (!key) return std::unexpected(OtherError(std::move(key.error().message)));
    auto value = PercentDecode(raw_value, true);
    if (!value) return std::unexpected(OtherError(std::move(value.error().message)));
    fields.Add(std::move(*key), JsonNode::MakeString(std::move(*value)));
  }
  return fields.Build();
}

JsonResult<JsonNode> MultipartFormToNode(std::string_view body, std::string_view content_type) {
  const auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) {
    return std::unexpected(OtherError("no multipart boundary param in Content-Type"));
  }
  const std::string delimiter = "--" + *boundary;
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return std::unexpected(OtherError("multipart: NextPart: EOF"));
  FieldCollector fields;
  for (;;) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") {
      return std::unexpected(OtherError("multipart: NextPart: EOF"));
    }
    pos += 2;
    const std::size_t headers_end = body.find("\r\n\r\n", pos);
    const std::size_t next = body.find("\r\n" + delimiter, pos);
    if (headers_end == std::string_view::npos || next == std::string_view::npos ||
        headers_end > next) {
      return std::unexpected(OtherError("multipart: NextPart: EOF"));
    }
    std::string_view headers = body.substr(pos, headers_end - pos);
    const std::string_view content = body.substr(headers_end + 4, next - headers_end - 4);
    std::optional<std::string> name;
    bool is_file = false;
    while (!headers.empty()) {
      const std::size_t eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!AsciiEqualsIgnoreCase(Trim(line.substr(0, colon)), "Content-Disposition")) continue;
      const std::string_view value = line.substr(colon + 1);
      name = HeaderParam(value, "name");
      is_file = HeaderParam(value, "filename").has_value();
    }
    // Uploaded files are not record fields.
    if (name && !is_file) fields.Add(std::move(*name), JsonNode::MakeString(std::string(content)));
    pos = next + 2;
  }
  return fields.Build();
}

Status Bind(const RequestContext& ctx, const JsonBinder& bind) {
  // Tested before the type, so a request with neither body nor Content-Type succeeds instead of
  // getting the 415. The binder is not called then, and its target stays as the caller set it up.
  if (NoBody(ctx)) return {};
  const std::string_view type = ctx.Header("Content-Type");
  JsonResult<void> bound;
  // Prefixes are compared so that parameters such as a charset or the multipart boundary may
  // follow the type.
  if (type.starts_with("application/json")) {
    auto document = ParseJson(ctx.Body());
    bound = document ? bind(document->Root()) : std::unexpected(document.error());
  } else if (type.starts_with("application/xml") || type.starts_with("text/xml")) {
    bound = RunBinder(XmlToNode(ctx.Body()), bind);
  } else if (type.starts_with("application/x-www-form-urlencoded")) {
    bound = RunBinder(UrlEncodedFormToNode(ctx.Body()), bind);
  } else if (type.starts_with("multipart/form-data")) {
    bound = RunBinder(MultipartFormToNode(ctx.Body(), type), bind);
  } else {
    Error refusal("code=415, message=Unsupported Media Type", ErrorKind::kInvalidInput);
    refusal.code = kMediaTypeCode;
    return Fail(std::move(refusal));
  }
  if (!bound) return Fail(BodyRefusal(BindErrorText(bound.error()), bound.error()));
  return {};
}

// The refusal carries the error's plain text, without the code=400 wrapping that Bind adds. There
// is no test for an empty body here: it goes to the parser like any other.
Status DecodeJson(std::string_view body, const JsonBinder& bind) {
  auto document = ParseJsonStream(body);
  if (!document) return Fail(BodyRefusal(document.error().Text(), document.error()));
  if (auto bound = bind(document->Root()); !bound) {
    return Fail(BodyRefusal(bound.error().Text(), bound.error()));
  }
  return {};
}

}  // namespace kvitra::web
