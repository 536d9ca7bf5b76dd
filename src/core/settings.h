// The settings file kvitra.ini: where it is looked for and the record it maps onto.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/unchanged_file_cache.h"

namespace kvitra {

struct GeneralSettings {
  std::string VeskoUrl;
  std::string WorkDir;
  bool NoSend = false;
  bool NoEasyResponse = false;
  std::string TransportKeyFile;  // RSA private key (PKCS#8 DER) that opens the master key
  // The central service's public address, named in messages that point the till at its public
  // checks (ends with "/"); empty: veskoUrl.
  std::string PublicApiUrl;
};

struct AuthSettings {
  std::string AuthUrl;
  std::string AuthRealm;
  std::string AuthClientId;
  std::string AuthClientSecret;
};

struct DbSettings {
  std::string Driver;
  std::string Host;
  int32_t Port = 0;
  std::string Name;
  std::string User;
  std::string Pass;
  std::string Options;
};

struct WebService {
  std::string Host;
  int32_t Port = 0;
  int32_t MaxConnections = 0;  // open connections at most; 0: the server's default
  int32_t ClientTimeout = 0;   // seconds a client may be slow; 0: the server's default
  // Comma-separated lists, read anew with the file. Origins whose web pages may call the API
  // ("*": every origin), and host names besides loopback and `Host` that requests may name.
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedHosts;
};

struct LogSettings {
  bool Enabled = false;
  std::string ServerAddress;
  int32_t ServerPort = 0;
  bool ServerSsl = false;
  std::string ServerSslFile;
  bool ServerSslVerify = false;
};

struct PosSettings {
  GeneralSettings General;
  AuthSettings Auth;
  DbSettings Database;
  WebService Http;
  LogSettings LogServer;
  // Section govServices: service code → "host=ip|ip, host=ip" (read by the exchange calls).
  std::map<std::string, std::string> GovServices;
};

// Integer setting: sign, then decimal, 0x hex, 0o or leading-0 octal, 0b binary; must fit in
// 32 bits. nullopt when the text does not read as such an integer.
std::optional<int32_t> ParseIntSetting(std::string_view text);
// Flag setting: the recognised spellings of true and false; nullopt for anything else.
std::optional<bool> ParseFlagSetting(std::string_view text);

// Maps the text of a settings file onto the record; keys that are missing or do not convert stay
// empty, 0 or false. Fails only on a malformed line.
Result<PosSettings> ParseSettings(std::string_view text);
// Reads one settings file and maps it. A file that cannot be read (a directory included) fails
// with "open <path>: ..." or "read <path>: ...", a malformed line with "<path>: malformed line N".
Result<PosSettings> LoadSettingsFile(const std::string& path);

// The process's current directory.
Result<std::string> GetWorkDir();
// The absolute directory of the program file named by argument 0 of the command line.
Result<std::string> GetAppDir(std::string_view argv0);

// Finds kvitra.ini anew on every call and reads it again whenever its stamp changed, so an
// edit of the file is seen by the next operation. Copies share what was read.
class SettingsSource {
 public:
  // Candidates: current directory, application directory, /etc/kvitra, /opt/kvitra.
  explicit SettingsSource(Result<std::string> app_dir);
  // Only the given file (tests, tools).
  static SettingsSource ForFile(std::string path);

  Result<std::string> getIniPath() const;
  Result<PosSettings> GetSettings() const;
  // The same without a copy: for callers on every receipt's path.
  Result<std::shared_ptr<const PosSettings>> GetSharedSettings() const;
  const Result<std::string>& AppDir() const { return app_dir_; }

 private:
  Result<std::string> app_dir_;
  std::optional<std::string> fixed_path_;
  std::shared_ptr<UnchangedFileCache<PosSettings>> read_ =
      std::make_shared<UnchangedFileCache<PosSettings>>();
};

// The four places, in the order they are tried.
std::vector<std::string> IniCandidates(std::string_view work_dir, std::string_view app_dir);

}  // namespace kvitra
