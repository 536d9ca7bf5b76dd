// Reading request bodies (JSON, XML, form fields) into records.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_reader.h"
#include "web/request_context.h"

namespace kvitra::web {

// Fills a record from a body in the JSON node form; XML and form bodies are converted to
// that form first (their values as textual strings).
using JsonBinder = std::function<std::expected<void, JsonError>(const JsonNode&)>;

// Binds the body by its Content-Type. A Content-Length of 0 binds nothing and succeeds.
// Failures carry the text the handlers answer with status 400:
// "code=400, message=<inner>, internal=<decoder text>", or for a content type that is not
// JSON, XML or form data "code=415, message=Unsupported Media Type".
Status Bind(const RequestContext& ctx, const JsonBinder& bind);

// Decodes the body as JSON whatever its content type, as a stream decoder reads it: the first
// JSON value counts and whatever follows it is left unread. Failures carry the decoder's own text
// ("EOF" for an empty body, "unexpected EOF" for one that ends inside the value).
Status DecodeJson(std::string_view body, const JsonBinder& bind);

// The bind failure text for a decoding error.
std::string BindErrorText(const JsonError& error);

// Body conversions into the node form, exposed for tests.
JsonResult<JsonNode> XmlToNode(std::string_view xml);
JsonResult<JsonNode> UrlEncodedFormToNode(std::string_view body);
JsonResult<JsonNode> MultipartFormToNode(std::string_view body, std::string_view content_type);

}  // namespace kvitra::web
