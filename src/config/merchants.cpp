#include "config/merchants.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "config/json_fields.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "crypto/digest.h"

namespace kvitra {
namespace {

constexpr size_t kPage = 1000;

using db::CustomerEntity;
using db::MerchantEntity;
namespace jf = json_fields;

std::string_view Flag(bool b) { return b ? "true" : "false"; }

Status ReadCustomer(const JsonNode &n, Customer &c) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Fail(jf::Mismatch(n, "Customer"));
  Status s;
  if (!(s = jf::Field(n, "tin", c.Tin))) return s;
  if (!(s = jf::Field(n, "name", c.Name))) return s;
  return jf::Field(n, "vatPayer", c.VatPayer);
}

Status ReadMerchant(const JsonNode &n, Merchant &m) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Fail(jf::Mismatch(n, "Merchant"));
  Status s;
  if (!(s = jf::Field(n, "tin", m.Tin))) return s;
  if (!(s = jf::Field(n, "name", m.Name))) return s;
  if (!(s = jf::Field(n, "vatPayer", m.VatPayer))) return s;
  return jf::ListField(n, "customers", "[]Customer", m.Customers, ReadCustomer);
}

// Logs the step that failed and passes its error on, so the transaction rolls
// back.
Status Failed(std::string_view what, const Error &error) {
  log::Error("updateMerchants: {}{}", what, error.message);
  return Fail(error);
}

// DELETE of customers by their key, up to kPage rows per statement.
Status DeleteCustomers(db::Session &s, const std::vector<CustomerEntity> &rows) {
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

}  // namespace

void WriteMerchantJson(JsonWriter &w, const Merchant &m) {
  w.BeginObject();
  w.Key("tin").String(m.Tin);
  w.Key("name").String(m.Name);
  w.Key("vatPayer").Bool(m.VatPayer);
  w.Key("customers").BeginArray();
  for (const Customer &c : m.Customers) {
    w.BeginObject();
    w.Key("tin").String(c.Tin);
    w.Key("name").String(c.Name);
    w.Key("vatPayer").Bool(c.VatPayer);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

Result<std::vector<Merchant>> DecodeMerchants(std::string_view body, size_t maxValues) {
  std::vector<Merchant> out;
  auto s = jf::Decode(
      body, [&](const JsonNode &root) { return jf::List(root, "[]Merchant", out, ReadMerchant); },
      maxValues);
  if (!s) return Fail(s.error());
  return out;
}

Result<std::string> MerchantStore::calcCheckSum(std::string_view text) {
  auto keyed = keys_.DecryptDES(text);
  if (!keyed) return Fail(keyed.error());
  return HashMD5Hex(*keyed);
}

Result<std::string> MerchantStore::calcMerchantCheckSum(const MerchantEntity &row) {
  return calcCheckSum(fmt::format("{}{}{}", row.Tin, row.Name, Flag(row.VatPayer)));
}

Result<std::string> MerchantStore::calcCustomerCheckSum(const CustomerEntity &row) {
  return calcCheckSum(
      fmt::format("{}{}{}{}", row.Tin, row.MerchantTin, row.Name, Flag(row.VatPayer)));
}

Result<Merchant> MerchantStore::FindMerchant(std::string_view tin) {
  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());
  auto row = (*db)->First<MerchantEntity>(db::Query("\"tin\" = ?", {tin}));
  if (!row) return Fail(row.error());
  auto sum = calcMerchantCheckSum(*row);
  if (!sum || *sum != row->Checksum) {
    log::Warning("FindMerchant: CheckMerchantIsValid merchant failed for tin: {} {} {}", tin,
                 row->Checksum, row->Customers.size());
  }
  return Merchant{row->Tin, row->Name, row->VatPayer, {}};
}

Result<Customer> MerchantStore::FindCustomer(std::string_view merchantTin, std::string_view tin) {
  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());
  auto row = (*db)->First<CustomerEntity>(
      db::Query("\"merchanttin\" = ? AND \"tin\" = ?", {merchantTin, tin}));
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
bool Keep(const Result<T> &answer) {
  return answer || answer.error().kind == ErrorKind::kNotFound ||
         answer.error().kind == ErrorKind::kRefused;
}

}  // namespace

Result<Merchant> MerchantLookup::FindMerchant(std::string_view tin) {
  if (auto kept = merchants_.find(tin); kept != merchants_.end()) return kept->second;
  Result<Merchant> answer = store_.FindMerchant(tin);
  if (Keep(answer)) merchants_.emplace(std::string(tin), answer);
  return answer;
}

Result<Customer> MerchantLookup::FindCustomer(std::string_view merchantTin, std::string_view tin) {
  std::pair<std::string, std::string> key{merchantTin, tin};
  if (auto kept = customers_.find(key); kept != customers_.end()) return kept->second;
  Result<Customer> answer = store_.FindCustomer(merchantTin, tin);
  if (Keep(answer)) customers_.emplace(std::move(key), answer);
  return answer;
}

Result<std::vector<Merchant>> MerchantStore::GetAllMerchants() {
  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());
  return (*db)->Run([](db::Session &s) -> Result<std::vector<Merchant>> {
    auto merchants = s.Select<MerchantEntity>();
    if (!merchants) return Fail(merchants.error());
    auto customers = s.Select<CustomerEntity>();
    if (!customers) return Fail(customers.error());
    std::vector<Merchant> out;
    out.reserve(merchants->size());
    std::map<std::string, size_t, std::less<>> at;
    for (const MerchantEntity &m : *merchants) {
      at.emplace(m.Tin, out.size());
      out.push_back(Merchant{m.Tin, m.Name, m.VatPayer, {}});
    }
    for (const CustomerEntity &c : *customers) {
      auto it = at.find(c.MerchantTin);
      if (it != at.end()) out[it->second].Customers.push_back(Customer{c.Tin, c.Name, c.VatPayer});
    }
    return out;
  });
}

void MerchantStore::updateMerchants(std::string_view token, std::string_view baseUrl) {
  MutexLock lock(update_mu_);
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(baseUrl) + std::string(kMerchantsPath);
  request.kind = RequestKind::kList;
  request.headers = {{"Authorization", "Bearer " + std::string(token)}};
  auto response = http_.Do(request);
  if (!response) {
    log::Error("updateMerchants: failed to execute request: {}", response.error().message);
    return;
  }
  if (response->status != 200) {
    log::Error("updateMerchants: server Error: status={}, error={}", response->status,
               response->statusLine);
    return;
  }
  auto merchants = DecodeMerchants(response->body, response->maxJsonValues);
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
  auto done = (*db)->Transaction([&](db::Session &s) { return synchronise(s, *merchants); });
  if (!done) log::Error("updateMerchants: transaction failed:{}", done.error().message);
}

Status MerchantStore::synchronise(db::Session &s, const std::vector<Merchant> &answer) {
  // The answer as rows, with their checksums (empty when one cannot be
  // computed).
  std::vector<MerchantEntity> wanted;
  std::set<std::string, std::less<>> answer_tins;
  for (const Merchant &m : answer) {
    MerchantEntity row{m.Tin, m.Name, m.VatPayer, {}, {}};
    row.Checksum = calcMerchantCheckSum(row).value_or("");
    for (const Customer &c : m.Customers) {
      CustomerEntity cr{c.Tin, m.Tin, c.Name, c.VatPayer, {}};
      cr.Checksum = calcCustomerCheckSum(cr).value_or("");
      row.Customers.push_back(std::move(cr));
    }
    answer_tins.insert(m.Tin);
    wanted.push_back(std::move(row));
  }

  // What is stored, read page by page until a page comes back empty.
  std::vector<MerchantEntity> existing;
  for (uint64_t offset = 0;; offset += kPage) {
    db::Query q;
    q.order_by = "\"tin\"";
    q.limit = kPage;
    q.offset = offset;
    auto page = s.Select<MerchantEntity>(q);
    if (!page) return Failed("failed to fetch existing merchants:", page.error());
    if (page->empty()) break;
    for (auto &m : *page) existing.push_back(std::move(m));
  }
  auto stored_customers = s.Select<CustomerEntity>();
  if (!stored_customers)
    return Failed("failed to fetch existing merchants:", stored_customers.error());
  std::map<std::string, size_t, std::less<>> existing_at;
  for (size_t i = 0; i < existing.size(); ++i) existing_at.emplace(existing[i].Tin, i);
  for (auto &c : *stored_customers) {
    auto it = existing_at.find(c.MerchantTin);
    if (it != existing_at.end()) existing[it->second].Customers.push_back(std::move(c));
  }

  std::vector<MerchantEntity> merchants_to_create;
  std::vector<CustomerEntity> customers_to_create;
  std::vector<CustomerEntity> customers_to_delete;
  for (MerchantEntity &m : wanted) {
    auto it = existing_at.find(m.Tin);
    if (it == existing_at.end()) {
      merchants_to_create.push_back(m);
      continue;
    }
    const MerchantEntity &old = existing[it->second];
    if (old.Checksum != m.Checksum) {
      if (auto r = s.Update(m); !r) return Failed("failed to update merchant:", r.error());
    }
    std::map<std::string, const CustomerEntity *, std::less<>> old_customers;
    for (const CustomerEntity &c : old.Customers) old_customers.emplace(c.Tin, &c);
    std::set<std::string, std::less<>> answer_customers;
    for (const CustomerEntity &c : m.Customers) {
      answer_customers.insert(c.Tin);
      auto oc = old_customers.find(c.Tin);
      if (oc == old_customers.end()) {
        customers_to_create.push_back(c);
      } else if (oc->second->Checksum != c.Checksum) {
        if (auto r = s.Update(c); !r) return Failed("failed to update customer:", r.error());
      }
    }
    for (const CustomerEntity &c : old.Customers)
      if (!answer_customers.contains(c.Tin)) customers_to_delete.push_back(c);
  }

  if (auto r = DeleteCustomers(s, customers_to_delete); !r)
    return Failed("failed to delete old customers:", r.error());

  std::vector<CustomerEntity> orphans;
  for (const MerchantEntity &m : existing)
    if (!answer_tins.contains(m.Tin))
      orphans.insert(orphans.end(), m.Customers.begin(), m.Customers.end());
  if (auto r = DeleteCustomers(s, orphans); !r)
    return Failed("failed to delete customers of old merchants:", r.error());

  for (const MerchantEntity &m : existing) {
    if (answer_tins.contains(m.Tin)) continue;
    if (auto r = s.Delete<MerchantEntity>(db::Where("\"tin\" = ?", {m.Tin})); !r)
      return Failed("failed to delete old merchant:", r.error());
  }

  if (!merchants_to_create.empty()) {
    std::vector<CustomerEntity> their_customers;
    for (const MerchantEntity &m : merchants_to_create)
      their_customers.insert(their_customers.end(), m.Customers.begin(), m.Customers.end());
    auto r = s.InsertBatch(merchants_to_create, kPage);
    if (r && !their_customers.empty()) r = s.InsertBatch(their_customers, kPage);
    if (!r) return Failed("failed to create new merchants:", r.error());
  }
  if (!customers_to_create.empty()) {
    if (auto r = s.InsertBatch(customers_to_create, kPage); !r)
      return Failed("failed to create new customers:", r.error());
  }
  return {};
}

}  // namespace kvitra
