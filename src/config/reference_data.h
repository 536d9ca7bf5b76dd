// Reference lists copied from the central server into local tables: the
// merchants' bank accounts and the product list (replaced wholesale) and the
// district codes (merged row by row).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config_record.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "core/token_client.h"
#include "db/database.h"

namespace kvitra {

inline constexpr std::string_view kBankAccountsPath = "api/pos/getBankAccounts";
inline constexpr std::string_view kBranchInfoPath = "api/info/check/getBranchInfo";
inline constexpr std::string_view kProductsVersionPath = "api/pos/productsVersion";
inline constexpr std::string_view kProductsPath = "api/pos/getProducts?posCondition=";
// The row of `config` holding the last product list version seen, as received.
inline constexpr std::string_view kProductsVersionCode = "P104";

// SHA-256 of the text as 64 lower-case hex characters.
std::string calcCheckSumSimple(std::string_view text);

// What makes the stored district codes those of an answer.
struct DistrictChanges {
  std::vector<std::string> removed;             // codes the answer no longer lists
  std::vector<db::DistrictCodeEntity> renamed;  // codes listed with another name
  std::vector<db::DistrictCodeEntity> added;    // codes not stored yet
  friend bool operator==(const DistrictChanges&, const DistrictChanges&) = default;
};

// A code the answer lists twice counts with its first name.
DistrictChanges CompareDistricts(const std::vector<db::DistrictCodeEntity>& stored,
                                 const std::vector<db::DistrictCodeEntity>& answer);

class ReferenceData {
 public:
  ReferenceData(SettingsSource settings, const HttpClient& http, TokenClient& tokens,
                ConfigHolder& config, db::DatabaseHolder& database)
      : settings_(std::move(settings)),
        http_(http),
        tokens_(tokens),
        config_(config),
        database_(database) {}
  ReferenceData(const ReferenceData&) = delete;
  ReferenceData& operator=(const ReferenceData&) = delete;

  // An empty answer leaves the table as it is.
  Status UpdateBankAccount();
  // Deletes codes no longer listed, saves changed names, inserts new codes, in one transaction:
  // a failed write leaves the table as it was.
  Status UpdateDistrict();
  // Fetches the product list for the terminal condition (hex) when the central
  // server announces a new version. The version is recorded first, so a failed
  // fetch is not tried again until the next version.
  Status UpdateProduct(std::string_view condition_hex);
  // Whether the announced version differs from the stored one (recording the
  // new one).
  Result<bool> productsVersion(const PosSettings& settings);

 private:
  Result<std::string> FreshToken();

  SettingsSource settings_;
  const HttpClient& http_;
  TokenClient& tokens_;
  ConfigHolder& config_;
  db::DatabaseHolder& database_;
};

}  // namespace kvitra
