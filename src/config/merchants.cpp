#include "config/merchants.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "core/json_record.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "crypto/digest.h"

namespace kvitra {
namespace {

// Shared by the paged read, the customer deletes and the batch inserts. A full delete statement
// binds two values per row, so 2000 parameters; check the database's parameter limit before
// raising this.
constexpr size_t kPage = 1000;

using db::CustomerEntity;
using db::MerchantEntity;

// This text goes into the checksums, so changing it would make every stored checksum mismatch.
std::string_view Flag(bool b) { return b ? "true" : "false"; }

// Logs the step that failed and passes its error on, so the transaction rolls
// back.
Status Failed(std::string_view what, const Error& error) {
  log::Error("updateMerchants: {}{}", what, error.message);
  return Fail(error);
}

// DELETE of customers by their key, up to kPage rows per statement.
Status DeleteCustomers(db::Session& s, const std::vector<CustomerEntity>& rows) {
  for (size_t from = 0; from < rows.size(); from += kPage) {
    const size_t to = std::min(rows.size(), from + kPage);
    std::string condition;
    std::vector<db::Value> args;
    for (size_t i = from; i < to; ++i) {
      if (!condition.empty()) condition += " OR ";
      condition += "(\"tin\" = ? AND \"merchanttin\" = ?)";
      args.emplace_back(rows[i].Tin);
      args.emplace_back(rows[i].MerchantTin);
    }
    if (auto r = s.Delete<CustomerEntity>(db::Where(condition, std::move(args))); !r)
      return Fail(r.error());
  }
  return {};
}

// Every stored merchant with its customers, the merchants read page by page until a page comes
// back empty.
Result<std::vector<MerchantEntity>> ReadStored(db::Session& s) {
  std::vector<MerchantEntity> merchants;
  for (uint64_t offset = 0;; offset += kPage) {
    db::Query q;
    q.order_by = "\"tin\"";
    q.limit = kPage;
    q.offset = offset;
    auto page = s.Select<MerchantEntity>(q);
    if (!page) return Fail(page.error());
    if (page->empty()) break;
    for (auto& m : *page) merchants.push_back(std::move(m));
  }
  auto customers = s.Select<CustomerEntity>();
  if (!customers) return Fail(customers.error());
  std::map<std::string, size_t, std::less<>> at;
  for (size_t i = 0; i < merchants.size(); ++i) at.emplace(merchants[i].Tin, i);
  for (auto& c : *customers) {
    auto it = at.find(c.MerchantTin);
    if (it != at.end()) merchants[it->second].Customers.push_back(std::move(c));
  }
  return merchants;
}

}  // namespace

// Outside the unnamed namespace, beside their types, where the record reader finds them.
constexpr std::string_view ValueTypeName(std::type_identity<Customer>) { return "Customer"; }
constexpr std::string_view ValueTypeName(std::type_identity<Merchant>) { return "Merchant"; }

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, Customer& c) {
  return JsonRecord(n, at, "Customer")
      .Field("tin", c.Tin)
      .Field("name", c.Name)
      .Field("vatPayer", c.VatPayer)
      .Done();
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, Merchant& m) {
  return JsonRecord(n, at, "Merchant")
      .Field("tin", m.Tin)
      .Field("name", m.Name)
      .Field("vatPayer", m.VatPayer)
      .Field("customers", m.Customers)
      .Done();
}

void WriteMerchantJson(JsonWriter& w, const Merchant& m) {
  w.BeginObject();
  w.Key("tin").String(m.Tin);
  w.Key("name").String(m.Name);
  w.Key("vatPayer").Bool(m.VatPayer);
  w.Key("customers").BeginArray();
  for (const Customer& c : m.Customers) {
    w.BeginObject();
    w.Key("tin").String(c.Tin);
    w.Key("name").String(c.Name);
    w.Key("vatPayer").Bool(c.VatPayer);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

Result<std::vector<Merchant>> DecodeMerchants(std::string_view body, size_t max_values) {
  return DecodeAnswer<std::vector<Merchant>>(body, max_values);
}

// The text is passed through DES decryption with the working key and the result is hashed, which
// makes the checksum depend on the key as well as on the fields. Rows stored under another key
// therefore stop matching.
Result<std::string> MerchantStore::calcCheckSum(std::string_view text) {
  auto keyed = keys_.DecryptDES(text);
  if (!keyed) return Fail(keyed.error());
  return HashMD5Hex(*keyed);
}

Result<std::string> MerchantStore::calcMerchantCheckSum(const MerchantEntity& row) {
  return calcCheckSum(fmt::format("{}{}{}", row.Tin, row.Name, Flag(row.VatPayer)));
}

Result<std::string> MerchantStore::calcCustomerCheckSum(const CustomerEntity& row) {
  return calcCheckSum(
      fmt::format("{}{}{}{}", row.Tin, row.MerchantTin, row.Name, Flag(row.VatPayer)));
}

Result<Merchant> MerchantStore::FindMerchant(std::string_view tin) {
  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());
  auto row = (*db)->First<MerchantEntity>(db::Query("\"tin\" = ?", {tin}));
  if (!row) return Fail(row.error());
  auto sum = calcMerchantCheckSum(*row);
  // A checksum that cannot be computed is treated like a mismatch: the merchant is still returned.
  // Testing sum first also keeps the comparison from reading an absent value.
  if (!sum || *sum != row->Checksum) {
    log::Warning("FindMerchant: CheckMerchantIsValid merchant failed for tin: {} {} {}", tin,
                 row->Checksum, row->Customers.size());
  }
  return Merchant{row->Tin, row->Name, row->VatPayer, {}};
}

Result<Customer> MerchantStore::FindCustomer(std::string_view merchant_tin, std::string_view tin) {
  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());
  auto row = (*db)->First<CustomerEntity>(
      db::Query("\"merchanttin\" = ? AND \"tin\" = ?", {merchant_tin, tin}));
  if (!row) return Fail(row.error());
  auto sum = calcCustomerCheckSum(*row);
  if (!sum) return Fail(sum.error());
  if (*sum == row->Checksum) return Customer{row->Tin, row->Name, row->VatPayer};
  return Fail(std::string(kCustomerInvalidMessage), ErrorKind::kRefused);
}

namespace {

// A found row, or a verdict on it (none, or its checksum does not match), stays the same for the
// rest of the receipt; a failure to read it does not.
template <class T>
bool Keep(const Result<T>& answer) {
  return answer || answer.error().kind == ErrorKind::kNotFound ||
         answer.error().kind == ErrorKind::kRefused;
}

}  // namespace

Result<Merchant> MerchantLookup::FindMerchant(std::string_view tin) {
  if (auto kept = merchants_.find(tin); kept != merchants_.end()) return kept->second;
  Result<Merchant> answer = store_.FindMerchant(tin);
  // Refusals and missing rows are remembered too, so a repeated question within the receipt does
  // not reach the database again.
  if (Keep(answer)) merchants_.emplace(std::string(tin), answer);
  return answer;
}

Result<Customer> MerchantLookup::FindCustomer(std::string_view merchant_tin, std::string_view tin) {
  std::pair<std::string, std::string> key{merchant_tin, tin};
  if (auto kept = customers_.find(key); kept != customers_.end()) return kept->second;
  Result<Customer> answer = store_.FindCustomer(merchant_tin, tin);
  if (Keep(answer)) customers_.emplace(std::move(key), answer);
  return answer;
}

Result<std::vector<Merchant>> MerchantStore::GetAllMerchants() {
  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());
  return (*db)->Run([](db::Session& s) -> Result<std::vector<Merchant>> {
    auto merchants = s.Select<MerchantEntity>();
    if (!merchants) return Fail(merchants.error());
    auto customers = s.Select<CustomerEntity>();
    if (!customers) return Fail(customers.error());
    std::vector<Merchant> out;
    out.reserve(merchants->size());
    std::map<std::string, size_t, std::less<>> at;
    for (const MerchantEntity& m : *merchants) {
      at.emplace(m.Tin, out.size());
      out.push_back(Merchant{m.Tin, m.Name, m.VatPayer, {}});
    }
    for (const CustomerEntity& c : *customers) {
      auto it = at.find(c.MerchantTin);
      if (it != at.end()) out[it->second].Customers.push_back(Customer{c.Tin, c.Name, c.VatPayer});
    }
    return out;
  });
}

void MerchantStore::updateMerchants(std::string_view token, std::string_view base_url) {
  MutexLock lock(update_mu_);
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(base_url) + std::string(kMerchantsPath);
  request.kind = RequestKind::kList;
  request.headers = {{"Authorization", "Bearer " + std::string(token)}};
  auto response = http_.Do(request);
  if (!response) {
    log::Error("updateMerchants: failed to execute request: {}", response.error().message);
    return;
  }
  if (response->status != 200) {
    log::Error("updateMerchants: server Error: status={}, error={}", response->status,
               response->status_line);
    return;
  }
  auto merchants = DecodeMerchants(response->body, response->max_json_values);
  if (!merchants) {
    log::Error("updateMerchants: failed to decode response: {}", merchants.error().message);
    return;
  }
  if (merchants->empty()) {
    log::Warning("updateMerchants: no merchants found in the response");
    return;
  }
  auto db = database_.GetDatabase();
  if (!db) {
    log::Error("updateMerchants: failed to get database:{}", db.error().message);
    return;
  }
  auto done = (*db)->Transaction([&](db::Session& s) { return Synchronise(s, *merchants); });
  if (!done) log::Error("updateMerchants: transaction failed:{}", done.error().message);
}

MerchantChanges CompareMerchants(const std::vector<MerchantEntity>& stored,
                                 const std::vector<MerchantEntity>& wanted) {
  std::map<std::string_view, const MerchantEntity*> stored_at;
  for (const MerchantEntity& m : stored) stored_at.emplace(m.Tin, &m);
  std::set<std::string_view> wanted_tins;
  for (const MerchantEntity& m : wanted) wanted_tins.insert(m.Tin);

  MerchantChanges changes;
  for (const MerchantEntity& m : wanted) {
    auto it = stored_at.find(m.Tin);
    if (it == stored_at.end()) {
      changes.added_merchants.push_back(m);
      continue;
    }
    const MerchantEntity& old = *it->second;
    if (old.Checksum != m.Checksum) changes.changed_merchants.push_back(m);
    std::map<std::string_view, const CustomerEntity*> old_customers;
    for (const CustomerEntity& c : old.Customers) old_customers.emplace(c.Tin, &c);
    std::set<std::string_view> listed;
    for (const CustomerEntity& c : m.Customers) {
      listed.insert(c.Tin);
      auto oc = old_customers.find(c.Tin);
      if (oc == old_customers.end()) {
        changes.added_customers.push_back(c);
      } else if (oc->second->Checksum != c.Checksum) {
        changes.changed_customers.push_back(c);
      }
    }
    for (const CustomerEntity& c : old.Customers)
      if (!listed.contains(c.Tin)) changes.removed_customers.push_back(c);
  }
  for (const MerchantEntity& m : stored) {
    if (wanted_tins.contains(m.Tin)) continue;
    changes.removed_merchants.push_back(m.Tin);
    changes.customers_of_removed.insert(changes.customers_of_removed.end(), m.Customers.begin(),
                                        m.Customers.end());
  }
  return changes;
}

Status MerchantStore::Synchronise(db::Session& s, const std::vector<Merchant>& answer) {
  // The answer as rows, with their checksums (empty when one cannot be computed).
  std::vector<MerchantEntity> wanted;
  for (const Merchant& m : answer) {
    MerchantEntity row{m.Tin, m.Name, m.VatPayer, {}, {}};
    row.Checksum = calcMerchantCheckSum(row).value_or("");
    for (const Customer& c : m.Customers) {
      CustomerEntity cr{c.Tin, m.Tin, c.Name, c.VatPayer, {}};
      cr.Checksum = calcCustomerCheckSum(cr).value_or("");
      row.Customers.push_back(std::move(cr));
    }
    wanted.push_back(std::move(row));
  }
  auto stored = ReadStored(s);
  if (!stored) return Failed("failed to fetch existing merchants:", stored.error());
  const MerchantChanges changes = CompareMerchants(*stored, wanted);

  for (const MerchantEntity& m : changes.changed_merchants)
    if (auto r = s.Update(m); !r) return Failed("failed to update merchant:", r.error());
  for (const CustomerEntity& c : changes.changed_customers)
    if (auto r = s.Update(c); !r) return Failed("failed to update customer:", r.error());
  if (auto r = DeleteCustomers(s, changes.removed_customers); !r)
    return Failed("failed to delete old customers:", r.error());
  if (auto r = DeleteCustomers(s, changes.customers_of_removed); !r)
    return Failed("failed to delete customers of old merchants:", r.error());
  for (const std::string& tin : changes.removed_merchants) {
    if (auto r = s.Delete<MerchantEntity>(db::Where("\"tin\" = ?", {tin})); !r)
      return Failed("failed to delete old merchant:", r.error());
  }
  if (!changes.added_merchants.empty()) {
    std::vector<CustomerEntity> their_customers;
    for (const MerchantEntity& m : changes.added_merchants)
      their_customers.insert(their_customers.end(), m.Customers.begin(), m.Customers.end());
    auto r = s.InsertBatch(changes.added_merchants, kPage);
    if (r && !their_customers.empty()) r = s.InsertBatch(their_customers, kPage);
    if (!r) return Failed("failed to create new merchants:", r.error());
  }
  if (!changes.added_customers.empty()) {
    if (auto r = s.InsertBatch(changes.added_customers, kPage); !r)
      return Failed("failed to create new customers:", r.error());
  }
  return {};
}

}  // namespace kvitra
