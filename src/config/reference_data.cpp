#include "config/reference_data.h"

#include <fmt/format.h>

#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "crypto/digest.h"

namespace kvitra {
namespace {

constexpr size_t kBankAccountsPerStatement = 1000;
constexpr size_t kProductsPerStatement = 500;

// The answers' records. Their rows are the tables' own; the names are those type errors give.
struct BankAccountItem : db::BankAccountEntity {};
struct Product : db::ProductEntity {};

struct BankAccountResponse {
  std::string tin;
  std::string name;
  std::vector<BankAccountItem> accounts;
};

// Becomes one district row: the two codes are joined without a separator, the two names with a
// comma and a space.
struct BranchInfo {
  std::string branchCode, branchName, subBranchCode, subBranchName;
};

struct BranchInfoResponse {
  std::string msg;
  std::vector<BranchInfo> data;
  int64_t status = 0;
};

struct ProductsVersionResult {
  std::string md5;
};

// A free object kept as its JSON text; null leaves the text as it is.
struct ObjectText {
  std::string& text;
};

constexpr std::string_view ValueTypeName(std::type_identity<BankAccountItem>) {
  return "BankAccountItem";
}
constexpr std::string_view ValueTypeName(std::type_identity<BankAccountResponse>) {
  return "BankAccountResponse";
}
constexpr std::string_view ValueTypeName(std::type_identity<BranchInfo>) { return "BranchInfo"; }
constexpr std::string_view ValueTypeName(std::type_identity<Product>) { return "Product"; }

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, BankAccountItem& a) {
  return JsonRecord(n, at, "BankAccountItem")
      .Field("id", a.Id)
      .Field("accountNo", a.AccountNo)
      .Field("accountName", a.AccountName)
      .Field("bankId", a.BankId)
      .Field("bankName", a.BankName)
      .Field("bankCode", a.BankCode)
      .Field("iban", a.IBan)
      .Done();
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, BankAccountResponse& r) {
  return JsonRecord(n, at, "BankAccountResponse")
      .Field("tin", r.tin)
      .Field("name", r.name)
      .Field("bankAccounts", r.accounts)
      .Done();
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, BranchInfo& b) {
  return JsonRecord(n, at, "BranchInfo")
      .Field("branchCode", b.branchCode)
      .Field("branchName", b.branchName)
      .Field("subBranchCode", b.subBranchCode)
      .Field("subBranchName", b.subBranchName)
      .Done();
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, BranchInfoResponse& r) {
  return JsonRecord(n, at, "BranchInfoResponse")
      .Field("msg", r.msg)
      .Field("data", r.data)
      .Field("status", r.status)
      .Done();
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, ProductsVersionResult& r) {
  return JsonRecord(n, at, "ProductsVersionResult").Field("md5", r.md5).Done();
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, ObjectText& out) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return std::unexpected(MismatchError(n, at, "map[string]interface {}"));
  auto value = n.AsValue(at.path);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value) out.text = ToJson(**value);
  return {};
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, Product& p) {
  // Absent or null details are an empty object.
  if (n.IsObject()) p.Details = "{}";
  ObjectText details{p.Details};
  return JsonRecord(n, at, "Product")
      .Field("barCode", p.BarCode)
      .Field("barCodeType", p.BarCodeType)
      .Field("categoryCode", p.CategoryCode)
      .Field("name", p.Name)
      .Field("description", p.Description)
      .Field("measureUnit", p.MeasureUnit)
      .Field("manufacturer", p.Manufacturer)
      .Field("country", p.Country)
      .Field("details", details)
      .Done();
}

// GET of a central-server path; the response whatever its status.
Result<HttpResponse> Get(const HttpClient& http, RequestKind kind, const std::string& url,
                         const std::string* token) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.kind = kind;
  if (token != nullptr) request.headers = {{"Authorization", "Bearer " + *token}};
  return http.Do(request);
}

Error StatusError(std::string_view prefix, const HttpResponse& r) {
  return Error(fmt::format("{}Server Error: status={}, error={}", prefix, r.status, r.status_line));
}

}  // namespace

std::string calcCheckSumSimple(std::string_view text) { return HashSha256Hex(text); }

DistrictChanges CompareDistricts(const std::vector<db::DistrictCodeEntity>& stored,
                                 const std::vector<db::DistrictCodeEntity>& answer) {
  std::map<std::string_view, std::string_view> stored_names;
  for (const db::DistrictCodeEntity& row : stored) stored_names.emplace(row.Code, row.Name);
  DistrictChanges changes;
  std::set<std::string_view> listed;
  for (const db::DistrictCodeEntity& row : answer) {
    if (!listed.insert(row.Code).second) continue;
    auto it = stored_names.find(row.Code);
    if (it == stored_names.end()) {
      changes.added.push_back(row);
    } else if (it->second != row.Name) {
      changes.renamed.push_back(row);
    }
  }
  for (const auto& [code, name] : stored_names)
    if (!listed.contains(code)) changes.removed.emplace_back(code);
  return changes;
}

Result<std::string> ReferenceData::FreshToken() {
  auto [user, password] =
      config_.GetConfig().With([](const Config& c) { return std::pair(c.Username, c.Password); });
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
  auto answer =
      DecodeAnswer<std::vector<BankAccountResponse>>(response->body, response->max_json_values);
  if (!answer) return Fail(answer.error());
  if (answer->empty()) return {};

  return (*db)->Transaction([&](db::Session& s) -> Status {
    if (auto r = s.Delete<db::BankAccountEntity>(db::Where()); !r) return Fail(r.error());
    std::vector<db::BankAccountEntity> rows;
    for (BankAccountResponse& entry : *answer) {
      for (BankAccountItem& a : entry.accounts) {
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

  auto branches = DecodeAnswer<BranchInfoResponse>(response->body, response->max_json_values);
  if (!branches) return Fail(branches.error());
  if (branches->status != 200) return Fail(branches->msg);

  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());
  std::vector<db::DistrictCodeEntity> answer;
  for (const BranchInfo& b : branches->data)
    answer.push_back({b.branchCode + b.subBranchCode, b.branchName + ", " + b.subBranchName});
  return (*db)->Transaction([&](db::Session& s) -> Status {
    auto stored = s.Select<db::DistrictCodeEntity>();
    if (!stored) return Fail(stored.error());
    DistrictChanges changes = CompareDistricts(*stored, answer);
    for (const std::string& code : changes.removed) {
      auto removed = s.Delete<db::DistrictCodeEntity>(db::Where("\"code\" = ?", {code}));
      if (!removed) return Fail(removed.error());
    }
    for (const db::DistrictCodeEntity& row : changes.renamed)
      if (auto saved = s.Update(row); !saved) return Fail(saved.error());
    for (db::DistrictCodeEntity& row : changes.added)
      if (Status inserted = s.Insert(row); !inserted) return inserted;
    return {};
  });
}

Result<bool> ReferenceData::productsVersion(const PosSettings& settings) {
  auto response = Get(http_, RequestKind::kConfiguration,
                      settings.General.VeskoUrl + std::string(kProductsVersionPath), nullptr);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(StatusError("", *response));
  auto version = DecodeAnswer<ProductsVersionResult>(response->body, response->max_json_values);
  if (!version) return Fail(version.error());

  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());
  auto row = (*db)->First<db::ConfigEntity>(db::Query("\"code\" = ?", {kProductsVersionCode}));
  if (!row && row.error().kind == ErrorKind::kNotFound) {
    db::ConfigEntity fresh{std::string(kProductsVersionCode), version->md5};
    if (auto r = (*db)->Insert(fresh); !r) return Fail(r.error());
    return true;
  }
  if (!row) return Fail(row.error());
  if (row->Data == version->md5) return false;
  row->Data = version->md5;
  if (auto r = (*db)->Upsert(*row); !r) return Fail(r.error());
  return true;
}

Status ReferenceData::UpdateProduct(std::string_view condition_hex) {
  log::Debug("Pos Condition: {}", condition_hex);
  auto token = FreshToken();
  if (!token) return Fail(token.error());
  auto settings = settings_.GetSettings();
  if (!settings) return Fail(settings.error());
  auto db = database_.GetDatabase();
  if (!db) return Fail(db.error());

  auto changed = productsVersion(*settings);
  if (!changed) return Fail(changed.error());
  if (!*changed) return {};

  auto response =
      Get(http_, RequestKind::kProducts,
          settings->General.VeskoUrl + std::string(kProductsPath) + std::string(condition_hex),
          &*token);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(StatusError("getProducts ", *response));
  auto answer = DecodeAnswer<std::vector<Product>>(response->body, response->max_json_values);
  if (!answer) return Fail(answer.error());
  log::Debug("Products: {}", answer->size());
  const std::vector<db::ProductEntity> products(std::make_move_iterator(answer->begin()),
                                                std::make_move_iterator(answer->end()));

  return (*db)->Transaction([&](db::Session& s) -> Status {
    s.Delete<db::ProductEntity>(db::Where()).IgnoreError();
    if (products.empty()) return {};
    return s.InsertBatch(products, kProductsPerStatement);
  });
}

}  // namespace kvitra
