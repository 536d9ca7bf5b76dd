// The JSON reader against an independent strict parser: both agree on what is valid JSON,
// and on every value read.
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/json_reader.h"
#include "fuzz_check.h"

namespace {

using kvitra::JsonNode;
using kvitra::JsonType;
using Reference = nlohmann::json;

size_t Depth(const Reference& value) {
  size_t deepest = 0;
  if (value.is_structured()) {
    for (const Reference& child : value) deepest = std::max(deepest, Depth(child));
    ++deepest;
  }
  return deepest;
}

void Compare(const JsonNode& ours, const Reference& ref, std::string_view text) {
  FUZZ_CHECK(text.substr(ours.Offset(), ours.Raw().size()) == ours.Raw());
  switch (ref.type()) {
    case Reference::value_t::null:
      FUZZ_CHECK(ours.IsNull());
      break;
    case Reference::value_t::boolean:
      FUZZ_CHECK(ours.Type() == JsonType::kBool && ours.BoolValue() == ref.get<bool>());
      break;
    case Reference::value_t::string:
      FUZZ_CHECK(ours.IsString() && ours.StringValue() == ref.get_ref<const std::string&>());
      break;
    case Reference::value_t::number_integer:
      FUZZ_CHECK(ours.AsInt64("") == ref.get<int64_t>());
      break;
    case Reference::value_t::number_unsigned:
      FUZZ_CHECK(ours.AsUint64("") == ref.get<uint64_t>());
      break;
    case Reference::value_t::number_float: {
      const auto value = ours.AsValue("");
      FUZZ_CHECK(value && *value && (*value)->IsNumber());
      FUZZ_CHECK((*value)->AsNumber() == ref.get<double>());
      break;
    }
    case Reference::value_t::array:
      FUZZ_CHECK(ours.IsArray() && ours.Elements().size() == ref.size());
      for (size_t i = 0; i < ref.size(); ++i) Compare(ours.Elements()[i], ref[i], text);
      break;
    case Reference::value_t::object: {
      FUZZ_CHECK(ours.IsObject());
      // A repeated key counts with its last value, in both readers.
      std::set<std::string_view> seen;
      for (size_t i = ours.Keys().size(); i-- > 0;) {
        const std::string& key = ours.Keys()[i];
        if (!seen.insert(key).second) continue;
        FUZZ_CHECK(ref.contains(key));
        Compare(ours.Elements()[i], ref.at(key), text);
      }
      FUZZ_CHECK(seen.size() == ref.size());
      break;
    }
    default:
      FUZZ_CHECK(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reference stops at a NUL byte as if the text ended there; in JSON it is always an error.
  if (text.find('\0') != text.npos) {
    FUZZ_CHECK(!kvitra::ParseJson(text));
    return 0;
  }
  Reference ref;
  try {
    ref = Reference::parse(text);
  } catch (const Reference::exception& e) {
    // Our rules differ on purpose: a lone surrogate escape reads as U+FFFD, and a number
    // beyond the double range is still valid JSON.
    const std::string_view why = e.what();
    if (why.find("surrogate") != why.npos || why.find("overflow") != why.npos) return 0;
    FUZZ_CHECK(!kvitra::ParseJson(text));
    return 0;
  }
  const auto ours = kvitra::ParseJson(text);
  if (text.starts_with("\xEF\xBB\xBF")) {  // the reference skips a byte order mark; we do not
    FUZZ_CHECK(!ours);
    return 0;
  }
  if (!ours && ours.error().message == "exceeded max depth") {
    FUZZ_CHECK(Depth(ref) > size_t(kvitra::kMaxJsonDepth));
    return 0;
  }
  FUZZ_CHECK(ours);
  Compare(ours->Root(), ref, text);
  return 0;
}
