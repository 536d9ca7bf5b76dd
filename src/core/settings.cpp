#include "core/settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <ranges>

#include "core/ascii.h"
#include "core/file_bytes.h"
#include "core/ini_reader.h"
#include "core/platform.h"

namespace kvitra {
namespace {

using Setter = std::function<void(PosSettings&, std::string_view)>;

// Builds a setter from two member pointers, one choosing the section and one the field in it. The
// lambda captures them by value, so it can live on in the static table after this call returns.
template <class Section>
Setter TextField(Section PosSettings::*section, std::string Section::*field) {
  return [=](PosSettings& s, std::string_view v) { (s.*section).*field = std::string(v); };
}
template <class Section>
Setter IntField(Section PosSettings::*section, int32_t Section::*field) {
  // Text that does not convert writes 0 and so replaces an earlier value: port=80 followed by
  // port=abc leaves 0.
  return [=](PosSettings& s, std::string_view v) {
    (s.*section).*field = ParseIntSetting(v).value_or(0);
  };
}
template <class Section>
Setter FlagField(Section PosSettings::*section, bool Section::*field) {
  // An unrecognised spelling writes false, even over an earlier true.
  return [=](PosSettings& s, std::string_view v) {
    (s.*section).*field = ParseFlagSetting(v).value_or(false);
  };
}

// Comma-separated entries, each trimmed; empty entries are dropped.
template <class Section>
Setter ListField(Section PosSettings::*section, std::vector<std::string> Section::*field) {
  return [=](PosSettings& s, std::string_view v) {
    auto& list = (s.*section).*field;
    // A key given again replaces the list instead of adding to it.
    list.clear();
    for (auto piece : std::views::split(v, ',')) {
      // The entry is a view into v until emplace_back makes a string of it. "a, ,b" gives a and b.
      const auto entry = TrimSpaceAndTab(std::string_view(piece.begin(), piece.end()));
      if (!entry.empty()) list.emplace_back(entry);
    }
  };
}

// (section, key) → field; names are case-sensitive.
const std::map<std::pair<std::string_view, std::string_view>, Setter>& FieldTable() {
  using P = PosSettings;
  // Built once, on the first call, and only read afterwards. The keys are views of string
  // literals, so they stay valid for the whole run. A new setting needs a line here, otherwise
  // ParseSettings passes over its key.
  static const std::map<std::pair<std::string_view, std::string_view>, Setter> table = {
      {{"General", "veskoUrl"}, TextField(&P::General, &GeneralSettings::VeskoUrl)},
      {{"General", "workDir"}, TextField(&P::General, &GeneralSettings::WorkDir)},
      {{"General", "noSend"}, FlagField(&P::General, &GeneralSettings::NoSend)},
      {{"General", "noEasyResponse"}, FlagField(&P::General, &GeneralSettings::NoEasyResponse)},
      {{"General", "transportKeyFile"}, TextField(&P::General, &GeneralSettings::TransportKeyFile)},
      {{"General", "publicApiUrl"}, TextField(&P::General, &GeneralSettings::PublicApiUrl)},
      {{"auth", "url"}, TextField(&P::Auth, &AuthSettings::AuthUrl)},
      {{"auth", "realm"}, TextField(&P::Auth, &AuthSettings::AuthRealm)},
      {{"auth", "clientId"}, TextField(&P::Auth, &AuthSettings::AuthClientId)},
      {{"auth", "clientSecret"}, TextField(&P::Auth, &AuthSettings::AuthClientSecret)},
      {{"db", "driver"}, TextField(&P::Database, &DbSettings::Driver)},
      {{"db", "host"}, TextField(&P::Database, &DbSettings::Host)},
      {{"db", "port"}, IntField(&P::Database, &DbSettings::Port)},
      {{"db", "name"}, TextField(&P::Database, &DbSettings::Name)},
      {{"db", "user"}, TextField(&P::Database, &DbSettings::User)},
      {{"db", "pass"}, TextField(&P::Database, &DbSettings::Pass)},
      {{"db", "options"}, TextField(&P::Database, &DbSettings::Options)},
      {{"http", "host"}, TextField(&P::Http, &WebService::Host)},
      {{"http", "port"}, IntField(&P::Http, &WebService::Port)},
      {{"http", "maxConnections"}, IntField(&P::Http, &WebService::MaxConnections)},
      {{"http", "clientTimeout"}, IntField(&P::Http, &WebService::ClientTimeout)},
      {{"http", "allowedOrigins"}, ListField(&P::Http, &WebService::AllowedOrigins)},
      {{"http", "allowedHosts"}, ListField(&P::Http, &WebService::AllowedHosts)},
      {{"logServer", "enable"}, FlagField(&P::LogServer, &LogSettings::Enabled)},
      {{"logServer", "address"}, TextField(&P::LogServer, &LogSettings::ServerAddress)},
      {{"logServer", "port"}, IntField(&P::LogServer, &LogSettings::ServerPort)},
      {{"logServer", "ssl"}, FlagField(&P::LogServer, &LogSettings::ServerSsl)},
      {{"logServer", "sslCertFile"}, TextField(&P::LogServer, &LogSettings::ServerSslFile)},
      {{"logServer", "sslVerify"}, FlagField(&P::LogServer, &LogSettings::ServerSslVerify)},
  };
  return table;
}

}  // namespace

// Strips the sign and the base prefix by hand, then reads the rest as an unsigned magnitude.
// "-0x10" gives -16 and "010" gives 8, while "08" is refused because 8 is no octal digit.
std::optional<int32_t> ParseIntSetting(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for a prefix and is read as decimal.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // Catches empty text, a sign alone and a prefix without digits such as "0x".
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // For an unsigned type from_chars accepts no sign, so "--5" fails. It stops at the first
  // character that is no digit, and the end check then refuses text such as "80a".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The negative range reaches one further: -2147483648 passes, 2147483648 does not.
  if (negative ? magnitude > uint64_t(INT32_MAX) + 1 : magnitude > uint64_t(INT32_MAX)) {
    return std::nullopt;
  }
  // Negated in 64 bits, because the magnitude 2147483648 does not fit in int32_t.
  return negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
}

std::optional<bool> ParseFlagSetting(std::string_view text) {
  static constexpr std::string_view k_true[] = {"1",   "t",   "T",   "true", "TRUE", "True", "y",
                                                "yes", "YES", "Yes", "on",   "ON",   "On"};
  static constexpr std::string_view k_false[] = {"0",  "f",  "F",  "false", "FALSE", "False", "n",
                                                 "no", "NO", "No", "off",   "OFF",   "Off"};
  for (auto t : k_true) {
    if (text == t) return true;
  }
  for (auto f : k_false) {
    if (text == f) return false;
  }
  return std::nullopt;
}

Result<PosSettings> ParseSettings(std::string_view text) {
  auto entries = ParseIni(text);
  if (!entries) return Fail(entries.error());
  PosSettings settings;
  const auto& table = FieldTable();
  for (const IniEntry& e : *entries) {
    // Unknown sections and keys are not errors; a key given twice keeps its last value.
    if (e.section == "govServices") {
      // Takes any key, since the service codes are not a fixed set that FieldTable could list.
      settings.GovServices[e.key] = e.value;
      continue;
    }
    if (auto it = table.find({e.section, e.key}); it != table.end()) it->second(settings, e.value);
  }
  return settings;
}

Result<PosSettings> LoadSettingsFile(const std::string& path) {
  auto file = ReadWholeFile(path);
  if (!file) return Fail(file.error());
  auto settings = ParseSettings(file->data);
  // ParseSettings knows no file name, so the path is put in front here; the error kind is passed
  // on unchanged.
  if (!settings) return Fail(path + ": " + settings.error().message, settings.error().kind);
  return settings;
}

Result<std::string> GetWorkDir() { return CurrentDirectory(); }

Result<std::string> GetAppDir(std::string_view argv0) {
  namespace fs = std::filesystem;
  auto cwd = CurrentDirectory();
  if (!cwd) return Fail(cwd.error());
  // A relative path is resolved against the current directory. From /srv, "./bin/kvitra" gives
  // /srv/bin. A bare "kvitra" has an empty parent, which gives "/srv/", and the loop below drops
  // the trailing separator but leaves a root "/" alone.
  fs::path dir = fs::path(std::string(argv0)).parent_path();
  fs::path abs = dir.is_absolute() ? dir : fs::path(*cwd) / dir;
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.back() == kPathSeparator) text.pop_back();
  return text;
}

std::vector<std::string> IniCandidates(std::string_view work_dir, std::string_view app_dir) {
  // The order is the precedence: getIniPath takes the first candidate that is not missing.
  return {JoinPath(work_dir, "kvitra.ini"), JoinPath(app_dir, "kvitra.ini"),
          "/etc/kvitra/kvitra.ini", "/opt/kvitra/kvitra.ini"};
}

SettingsSource::SettingsSource(Result<std::string> app_dir) : app_dir_(std::move(app_dir)) {}

SettingsSource SettingsSource::ForFile(std::string path) {
  SettingsSource source(std::string{});
  source.fixed_path_ = std::move(path);
  return source;
}

Result<std::string> SettingsSource::getIniPath() const {
  // The fixed path is returned without checking that it exists, so a missing file shows up only
  // when it is loaded. app_dir_ is not consulted in this case.
  if (fixed_path_) return *fixed_path_;
  auto work_dir = GetWorkDir();
  if (!work_dir) return Fail(work_dir.error());
  // A failure to find the application directory is held since construction and reported here,
  // before any candidate is tried.
  if (!app_dir_) return Fail(app_dir_.error());
  const auto candidates = IniCandidates(*work_dir, *app_dir_);
  for (const auto& candidate : candidates) {
    // kUnknown also ends the search. A file whose status cannot be read is then reported by the
    // load that follows, instead of being silently passed over for one further down the list.
    if (StatPath(candidate) != PathState::kMissing) return candidate;
  }
  return Fail(fmt::format("kvitra.ini file not found. [{}]", fmt::join(candidates, " ")),
              ErrorKind::kNotFound);
}

Result<std::shared_ptr<const PosSettings>> SettingsSource::GetSharedSettings() const {
  // Resolved on each call, so a kvitra.ini created in an earlier place takes over from the one
  // used before.
  auto path = getIniPath();
  if (!path) return Fail(path.error());
  return read_->Get(*path, LoadSettingsFile);
}

Result<PosSettings> SettingsSource::GetSettings() const {
  auto settings = GetSharedSettings();
  if (!settings) return Fail(settings.error());
  // Copies the whole record, so the caller may change its own without touching the shared one.
  return **settings;
}

}  // namespace kvitra
