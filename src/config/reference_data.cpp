#include "config/reference_data.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <vector>

#include "config/json_fields.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "crypto/digest.h"

namespace kvitra {
namespace {

namespace jf = json_fields;

constexpr size_t kBankAccountsPerStatement = 1000;
constexpr size_t kProductsPerStatement = 500;

struct BankAccountResponse {
  std::string tin;
  std::string name;
  std::vector<db::BankAccountEntity> accounts;
};

Status ReadAccount(const JsonNode &n, db::BankAccountEntity &a) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Fail(jf::Mismatch(n, "BankAccountItem"));
  Status s;
  if (!(s = jf::Field(n, "id", a.Id))) return s;
  if (!(s = jf::Field(n, "accountNo", a.AccountNo))) return s;
  if (!(s = jf::Field(n, "accountName", a.AccountName))) return s;
  if (!(s = jf::Field(n, "bankId", a.BankId))) return s;
  if (!(s = jf::Field(n, "bankName", a.BankName))) return s;
  if (!(s = jf::Field(n, "bankCode", a.BankCode))) return s;
  return jf::Field(n, "iban", a.IBan);
}

Status ReadBankAccountResponse(const JsonNode &n, BankAccountResponse &r) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Fail(jf::Mismatch(n, "BankAccountResponse"));
  Status s;
  if (!(s = jf::Field(n, "tin", r.tin))) return s;
  if (!(s = jf::Field(n, "name", r.name))) return s;
  return jf::ListField(n, "bankAccounts", "[]BankAccountItem", r.accounts, ReadAccount);
}

struct BranchInfo {
  std::string branchCode, branchName, subBranchCode, subBranchName;
};

Status ReadBranch(const JsonNode &n, BranchInfo &b) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Fail(jf::Mismatch(n, "BranchInfo"));
  Status s;
  if (!(s = jf::Field(n, "branchCode", b.branchCode))) return s;
  if (!(s = jf::Field(n, "branchName", b.branchName))) return s;
  if (!(s = jf::Field(n, "subBranchCode", b.subBranchCode))) return s;
  return jf::Field(n, "subBranchName", b.subBranchName);
}

Status ReadProduct(const JsonNode &n, db::ProductEntity &p) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Fail(jf::Mismatch(n, "Product"));
  Status s;
  if (!(s = jf::Field(n, "barCode", p.BarCode))) return s;
  if (!(s = jf::Field(n, "barCodeType", p.BarCodeType))) return s;
  if (!(s = jf::Field(n, "categoryCode", p.CategoryCode))) return s;
  if (!(s = jf::Field(n, "name", p.Name))) return s;
  if (!(s = jf::Field(n, "description", p.Description))) return s;
  if (!(s = jf::Field(n, "measureUnit", p.MeasureUnit))) return s;
  if (!(s = jf::Field(n, "manufacturer", p.Manufacturer))) return s;
  if (!(s = jf::Field(n, "country", p.Country))) return s;
  p.Details = "{}";
  if (const JsonNode *d = n.Find("details"); d != nullptr && !d->IsNull()) {
    if (!d->IsObject()) return Fail(jf::Mismatch(*d, "map[string]interface {}"));
    auto value = d->AsValue("details");
    if (!value) return Fail(value.error().Text());
    if (*value) p.Details = ToJson(**value);
  }
  return {};
}

// GET of a central-server path; the response whatever its status.
Result<HttpResponse> Get(const HttpClient &http, RequestKind kind, const std::string &url,
                         const std::string *token) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.kind = kind;
  if (token != nullptr) request.headers = {{"Authorization", "Bearer " + *token}};
  return http.Do(request);
}

Error StatusError(std::string_view prefix, const HttpResponse &r) {
  return Error(fmt::format("{}Server Error: status={}, error={}", prefix, r.status, r.status_line));
}

}  // namespace

std::string calcCheckSumSimple(std::string_view text) { return HashSha256Hex(text); }

DistrictChanges CompareDistricts(const std::vector<db::DistrictCodeEntity> &stored,
                                 const std::vector<db::DistrictCodeEntity> &answer) {
  std::map<std::string_view, std::string_view> stored_names;
  for (const db::DistrictCodeEntity &row : stored) stored_names.emplace(row.Code, row.Name);
  DistrictChanges changes;
  std::set<std::string_view> listed;
  for (const db::DistrictCodeEntity &row : answer) {
    if (!listed.insert(row.Code).second) continue;
    auto it = stored_names.find(row.Code);
    if (it == stored_names.end()) {
      changes.added.push_back(row);
    } else if (it->second != row.Name) {
      changes.renamed.push_back(row);
    }
  }
  for (const auto &[code, name] : stored_names)
    if (!listed.contains(code)) changes.removed.emplace_back(code);
  return changes;
}

Result<std::string> ReferenceData::FreshToken() {
  auto [user, password] =
      config_.GetConfig().With([](const Config &c) { return std::pair(c.Username, c.Password); });
  auto token = tokens_.GetToken(user, password, /*force=*/true);
  if (!token) return Fail(token.error());
  return token->AccessToken;
}

Status ReferenceData::UpdateBankAccount() {
  auto token = FreshToken();
  if (!token) return Fail(token.error());
  auto settings = settings_.GetSettings();
  if (!settings) return Fail(settings.error());
  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());

  auto response = Get(http_, RequestKind::kList,
                      settings->General.VeskoUrl + std::string(kBankAccountsPath), &*token);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(StatusError("", *response));
  std::vector<BankAccountResponse> answer;
  auto decoded = jf::Decode(
      response->body,
      [&](const JsonNode &root) {
        return jf::List(root, "[]BankAccountResponse", answer, ReadBankAccountResponse);
      },
      response->max_json_values);
  if (!decoded) return decoded;
  if (answer.empty()) return {};

  return (*db)->Transaction([&](db::Session &s) -> Status {
    if (auto r = s.Delete<db::BankAccountEntity>(db::Where()); !r) return Fail(r.error());
    std::vector<db::BankAccountEntity> rows;
    for (BankAccountResponse &entry : answer) {
      for (db::BankAccountEntity &a : entry.accounts) {
        a.MerchantTin = entry.tin;
        rows.push_back(std::move(a));
      }
    }
    if (rows.empty()) return {};
    return s.InsertBatch(rows, kBankAccountsPerStatement);
  });
}

Status ReferenceData::UpdateDistrict() {
  auto settings = settings_.GetSettings();
  if (!settings) return Fail(settings.error());
  auto response = Get(http_, RequestKind::kList,
                      settings->General.VeskoUrl + std::string(kBranchInfoPath), nullptr);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(StatusError("", *response));

  std::string msg;
  int64_t status = 0;
  std::vector<BranchInfo> branches;
  auto decoded = jf::Decode(
      response->body,
      [&](const JsonNode &root) -> Status {
        if (root.IsNull()) return {};
        if (!root.IsObject()) return Fail(jf::Mismatch(root, "BranchInfoResponse"));
        Status s;
        if (!(s = jf::Field(root, "msg", msg))) return s;
        if (!(s = jf::ListField(root, "data", "[]BranchInfo", branches, ReadBranch))) return s;
        return jf::Field(root, "status", status);
      },
      response->max_json_values);
  if (!decoded) return decoded;
  if (status != 200) return Fail(msg);

  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());
  std::vector<db::DistrictCodeEntity> answer;
  for (const BranchInfo &b : branches)
    answer.push_back({b.branchCode + b.subBranchCode, b.branchName + ", " + b.subBranchName});
  return (*db)->Transaction([&](db::Session &s) -> Status {
    auto stored = s.Select<db::DistrictCodeEntity>();
    if (!stored) return Fail(stored.error());
    DistrictChanges changes = CompareDistricts(*stored, answer);
    for (const std::string &code : changes.removed) {
      auto removed = s.Delete<db::DistrictCodeEntity>(db::Where("\"code\" = ?", {code}));
      if (!removed) return Fail(removed.error());
    }
    for (const db::DistrictCodeEntity &row : changes.renamed)
      if (auto saved = s.Update(row); !saved) return Fail(saved.error());
    for (db::DistrictCodeEntity &row : changes.added)
      if (Status inserted = s.Insert(row); !inserted) return inserted;
    return {};
  });
}

Result<bool> ReferenceData::productsVersion(const PosSettings &settings) {
  auto response = Get(http_, RequestKind::kConfiguration,
                      settings.General.VeskoUrl + std::string(kProductsVersionPath), nullptr);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(StatusError("", *response));
  std::string md5;
  auto decoded = jf::Decode(
      response->body,
      [&](const JsonNode &root) -> Status {
        if (root.IsNull()) return {};
        if (!root.IsObject()) return Fail(jf::Mismatch(root, "ProductsVersionResult"));
        return jf::Field(root, "md5", md5);
      },
      response->max_json_values);
  if (!decoded) return Fail(decoded.error());

  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());
  auto row = (*db)->First<db::ConfigEntity>(db::Query("\"code\" = ?", {kProductsVersionCode}));
  if (!row && row.error().kind == ErrorKind::kNotFound) {
    db::ConfigEntity fresh{std::string(kProductsVersionCode), md5};
    if (auto r = (*db)->Insert(fresh); !r) return Fail(r.error());
    return true;
  }
  if (!row) return Fail(row.error());
  if (row->Data == md5) return false;
  row->Data = md5;
  if (auto r = (*db)->Upsert(*row); !r) return Fail(r.error());
  return true;
}

Status ReferenceData::UpdateProduct(std::string_view conditionHex) {
  log::Debug("Pos Condition: {}", conditionHex);
  auto token = FreshToken();
  if (!token) return Fail(token.error());
  auto settings = settings_.GetSettings();
  if (!settings) return Fail(settings.error());
  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());

  auto changed = productsVersion(*settings);
  if (!changed) return Fail(changed.error());
  if (!*changed) return {};

  auto response = Get(
      http_, RequestKind::kProducts,
      settings->General.VeskoUrl + std::string(kProductsPath) + std::string(conditionHex), &*token);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(StatusError("getProducts ", *response));
  std::vector<db::ProductEntity> products;
  auto decoded = jf::Decode(
      response->body,
      [&](const JsonNode &root) { return jf::List(root, "[]Product", products, ReadProduct); },
      response->max_json_values);
  if (!decoded) return decoded;
  log::Debug("Products: {}", products.size());

  return (*db)->Transaction([&](db::Session &s) -> Status {
    s.Delete<db::ProductEntity>(db::Where()).IgnoreError();
    if (products.empty()) return {};
    return s.InsertBatch(products, kProductsPerStatement);
  });
}

}  // namespace kvitra
