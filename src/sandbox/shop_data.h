// The sample shop the sandbox serves: its operator, merchants with their customers, bank
// accounts, districts, products and payment types, from a JSON file the user may edit. The file
// is read anew for each request that needs it, so an edit counts at once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvitra::sandbox {

struct ShopData {
  int64_t operatorId = 0;
  std::string operatorName;
  std::string operator_tin;
  // The sections as written in the file (JSON arrays, "[]" when absent): answered unchanged.
  std::string operators_json;  // the operator, as a list of one
  std::string payment_types_json;
  std::string merchants_json;
  std::string bank_accounts_json;
  std::string branches_json;
  std::string products_json;
  // Each merchant's TIN with the TINs of its customers.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> merchants;

  bool IsMerchant(std::string_view tin) const { return merchants.contains(tin); }
  // A sub-receipt may be issued for the merchant itself or for one of its customers.
  bool MayIssueFor(std::string_view merchant, std::string_view tin) const;
};

Result<ShopData> ParseShopData(std::string_view json);
// Reads and parses the file; errors name it.
Result<ShopData> LoadShopData(const std::string& path);

}  // namespace kvitra::sandbox
