// Request binding of every content type: any body either binds or fails with the binding's
// error text, and every value bound reads through every typed getter without harm.
// Input: the Content-Type on the first line, the body after it.
#include <string>

#include "fuzz_check.h"
#include "web/binding.h"

namespace {

using kvitra::JsonError;
using kvitra::JsonNode;

// Reads every node the way record fields do; errors are fine, crashes and hangs are not.
void ReadAll(const JsonNode& node) {
  node.AsString("f").IgnoreError();
  node.AsInt64("f").IgnoreError();
  node.AsUint64("f").IgnoreError();
  node.AsInt32("f").IgnoreError();
  node.AsBool("f").IgnoreError();
  node.AsDecimal("f").IgnoreError();
  node.AsValue("f").IgnoreError();
  (void)node.Find("name");
  FUZZ_CHECK(node.Keys().empty() || node.Keys().size() == node.Elements().size());
  for (const JsonNode& child : node.Elements()) ReadAll(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  if (line_end == input.npos) return 0;
  kvitra::web::Request request;
  request.method = "POST";
  request.path = "/rest/receipt";
  request.headers.emplace_back("Content-Type", std::string(input.substr(0, line_end)));
  request.body = input.substr(line_end + 1);
  request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  static const kvitra::SystemClock clock;
  const kvitra::web::RequestContext context(std::move(request), clock);

  const auto bound = kvitra::web::Bind(context, [](const JsonNode& root) {
    ReadAll(root);
    return std::expected<void, JsonError>();
  });
  FUZZ_CHECK(bound || bound.error().message.starts_with("code=4"));
  return 0;
}
