// The merchants (taxpayers) and their customers (tenants) the terminal may
// issue receipts for, kept in step with the central server. Every stored row
// carries a checksum keyed with the working key, so rows changed outside the
// program are noticed at lookup.
#pragma once

#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "core/mutex.h"
#include "crypto/key_holder.h"
#include "db/database.h"

namespace kvitra {

class JsonWriter;

struct Customer {
  std::string Tin;
  std::string Name;
  bool VatPayer = false;

  friend bool operator==(const Customer&, const Customer&) = default;
};

struct Merchant {
  std::string Tin;
  std::string Name;
  bool VatPayer = false;
  std::vector<Customer> Customers;

  friend bool operator==(const Merchant&, const Merchant&) = default;
};

inline constexpr std::string_view kCustomerInvalidMessage = "Customer-н бүртгэл алдаатай байна.";
inline constexpr std::string_view kMerchantsPath = "api/pos/getMerchants";

// {"tin":..,"name":..,"vatPayer":..,"customers":[{"tin":..,"name":..,"vatPayer":..}]}
void WriteMerchantJson(JsonWriter& w, const Merchant& m);
// The central server's answer: a JSON array of merchants.
Result<std::vector<Merchant>> DecodeMerchants(
    std::string_view body, size_t max_values = std::numeric_limits<size_t>::max());

// What makes the stored merchants and customers (with their checksums) those of an answer.
struct MerchantChanges {
  std::vector<db::MerchantEntity> added_merchants;  // with their customers
  std::vector<db::MerchantEntity> changed_merchants;
  std::vector<std::string> removed_merchants;       // TINs
  std::vector<db::CustomerEntity> added_customers;  // of merchants that stay
  std::vector<db::CustomerEntity> changed_customers;
  std::vector<db::CustomerEntity> removed_customers;     // of merchants that stay
  std::vector<db::CustomerEntity> customers_of_removed;  // of the removed merchants
};

// `stored` and `wanted` hold each merchant with its customers; a row counts as changed when its
// checksum differs.
MerchantChanges CompareMerchants(const std::vector<db::MerchantEntity>& stored,
                                 const std::vector<db::MerchantEntity>& wanted);

class MerchantStore {
 public:
  MerchantStore(db::DatabaseHolder& database, KeyHolder& keys, const HttpClient& http)
      : database_(database), keys_(keys), http_(http) {}
  MerchantStore(const MerchantStore&) = delete;
  MerchantStore& operator=(const MerchantStore&) = delete;

  // The merchant without its customers. A checksum that does not match is only
  // logged.
  Result<Merchant> FindMerchant(std::string_view tin);
  // The customer; "Customer-н бүртгэл алдаатай байна." (kRefused) when its
  // checksum does not match; the cipher's error when no checksum can be made.
  Result<Customer> FindCustomer(std::string_view merchant_tin, std::string_view tin);
  // Every merchant with its customers; checksums are not checked.
  Result<std::vector<Merchant>> GetAllMerchants();

  // Fetches the merchants with the token and replaces the tables' contents with
  // them in one transaction. Runs on a background task: the outcome is only
  // logged. A second update waits for the first.
  void updateMerchants(std::string_view token, std::string_view base_url) EXCLUDES(update_mu_);

  Result<std::string> calcMerchantCheckSum(const db::MerchantEntity& row);
  Result<std::string> calcCustomerCheckSum(const db::CustomerEntity& row);

 private:
  Result<std::string> calcCheckSum(std::string_view text);
  Status Synchronise(db::Session& s, const std::vector<Merchant>& answer);

  db::DatabaseHolder& database_;
  KeyHolder& keys_;
  const HttpClient& http_;
  Mutex update_mu_;  // the merchants update lock
};

// One receipt's view of the merchants: each merchant and customer is read and checked once and
// then answered from memory, so every rule of the receipt sees the same rows. Answers that could
// differ when asked again (the database away) are not kept.
class MerchantLookup {
 public:
  explicit MerchantLookup(MerchantStore& store) : store_(store) {}

  Result<Merchant> FindMerchant(std::string_view tin);
  Result<Customer> FindCustomer(std::string_view merchant_tin, std::string_view tin);

 private:
  MerchantStore& store_;
  std::map<std::string, Result<Merchant>, std::less<>> merchants_;
  std::map<std::pair<std::string, std::string>, Result<Customer>, std::less<>> customers_;
};

}  // namespace kvitra
