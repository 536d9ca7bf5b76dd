#include "web/request_context.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json_writer.h"

namespace kvitra::web {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The view returned points into `fields` and lasts only as long as they stay unchanged. An empty
// result may mean an absent field or an empty value, which is why HasHeader does its own search.
std::string_view FieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (AsciiEqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return Fail(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Fields ParseQuery(std::string_view query) {
  Fields fields;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, which would keep the same text and
    // never end the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits, so "a=b=c" gives "a" and "b=c"; a pair without one, such as
    // "pretty", gets an empty value.
    const auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    fields.emplace_back(std::move(*key), std::move(*value));
  }
  return fields;
}

RequestContext::RequestContext(Request request, const Clock& clock)
    : request_(std::move(request)), clock_(&clock) {}

std::string_view RequestContext::Header(std::string_view name) const {
  return FieldValue(request_.headers, name);
}

bool RequestContext::HasHeader(std::string_view name) const {
  return std::ranges::any_of(request_.headers,
                             [&](const auto& f) { return AsciiEqualsIgnoreCase(f.first, name); });
}

std::string RequestContext::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string> RequestContext::QueryParam(std::string_view name) const {
  if (!query_) query_ = ParseQuery(request_.raw_query);
  for (const auto& [key, value] : *query_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void RequestContext::SetHeader(std::string_view name, std::string value) {
  std::erase_if(response_.headers,
                [&](const auto& f) { return AsciiEqualsIgnoreCase(f.first, name); });
  response_.headers.emplace_back(std::string(name), std::move(value));
}

void RequestContext::AddHeader(std::string_view name, std::string value) {
  response_.headers.emplace_back(std::string(name), std::move(value));
}

HandlerResult RequestContext::Commit(int status, std::string body) {
  if (response_.committed) return std::unexpected(HttpError(500, "response already committed"));
  response_.status = status;
  response_.body = std::move(body);
  response_.committed = true;
  return {};
}

HandlerResult RequestContext::Json(int status, const std::function<void(JsonWriter&)>& write) {
  // Only the presence of the parameter counts: "pretty=false" indents too.
  JsonWriter writer(HasQueryParam("pretty"));
  write(writer);
  std::string body = writer.Take();
  body.push_back('\n');
  return JsonBlob(status, std::move(body));
}

HandlerResult RequestContext::JsonBlob(int status, std::string json) {
  return Blob(status, kJsonContentType, std::move(json));
}

HandlerResult RequestContext::Blob(int status, std::string_view content_type, std::string body) {
  if (response_.committed) return Commit(status, {});
  SetHeader("Content-Type", std::string(content_type));
  return Commit(status, std::move(body));
}

HandlerResult RequestContext::NoContent(int status) { return Commit(status, {}); }

HandlerResult RequestContext::Redirect(int status, std::string location) {
  if (response_.committed) return Commit(status, {});
  SetHeader("Location", std::move(location));
  return Commit(status, {});
}

}  // namespace kvitra::web
