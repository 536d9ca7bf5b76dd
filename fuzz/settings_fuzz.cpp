// The settings reader: any text reads or fails with "malformed line N"; what reads is written
// back as plain "key=value" lines under their sections and reads back the same, and the
// record takes the last value of each key.
#include <algorithm>
#include <string>
#include <vector>

#include "core/ini_reader.h"
#include "core/settings.h"
#include "fuzz_check.h"

namespace {

bool SameEntries(const std::vector<kvitra::IniEntry>& a, const std::vector<kvitra::IniEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.section == y.section && x.key == y.key && x.value == y.value;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = kvitra::ParseIni(text);
  const auto settings = kvitra::ParseSettings(text);
  FUZZ_CHECK(entries.has_value() == settings.has_value());
  if (!entries) {
    FUZZ_CHECK(entries.error().message.starts_with("malformed line "));
    return 0;
  }

  std::string written = "\n";  // a first key may begin with what reads as a byte order mark
  std::string section;
  std::string vesko_url, http_port;
  for (const kvitra::IniEntry& entry : *entries) {
    if (entry.section != section) written += "[" + entry.section + "]\n";
    section = entry.section;
    written += entry.key + "=" + entry.value + "\n";  // a value may begin with ";"
    if (entry.section == "General" && entry.key == "veskoUrl") vesko_url = entry.value;
    if (entry.section == "http" && entry.key == "port") http_port = entry.value;
  }
  const auto again = kvitra::ParseIni(written);
  FUZZ_CHECK(again && SameEntries(*again, *entries));

  FUZZ_CHECK(settings->General.VeskoUrl == vesko_url);
  FUZZ_CHECK(settings->Http.Port == kvitra::ParseIntSetting(http_port).value_or(0));
  return 0;
}
