#include "sandbox/shop_data.h"

#include <fmt/format.h>

#include "core/file_bytes.h"
#include "core/json_reader.h"

namespace kvitra::sandbox {
namespace {

// An absent or null section becomes an empty list, so the text can be put into an answer as it
// stands. Only the outer type is checked, not the elements.
Result<std::string> Section(const JsonNode& root, std::string_view key) {
  const JsonNode* n = root.Find(key);
  if (n == nullptr || n->IsNull()) return std::string("[]");
  if (!n->IsArray()) return Fail(fmt::format("\"{}\" must be a list", key));
  return std::string(n->Raw());
}

// A missing member gives an empty string; one that cannot be read as text is an error.
Result<std::string> Text(const JsonNode& obj, std::string_view key) {
  const JsonNode* n = obj.Find(key);
  if (n == nullptr) return std::string();
  auto v = n->AsString(key);
  if (!v) return Fail(v.error().Text());
  return std::move(*v);
}

}  // namespace

// The merchant itself must be listed, even when both TINs are equal. If A lists customer B, then
// (A, A) and (A, B) pass, while (B, B) fails unless B is a merchant too.
bool ShopData::MayIssueFor(std::string_view merchant, std::string_view tin) const {
  auto it = merchants.find(merchant);
  return it != merchants.end() && (tin == merchant || it->second.contains(tin));
}

Result<ShopData> ParseShopData(std::string_view json) {
  auto doc = ParseJson(json);
  if (!doc) return Fail(doc.error().Text());
  const JsonNode& root = doc->Root();
  if (!root.IsObject()) return Fail("the shop data must be a JSON object");
  ShopData shop;

  const JsonNode* op = root.Find("operator");
  if (op == nullptr || !op->IsObject()) return Fail("\"operator\" must be an object");
  auto id = op->Find("id") ? op->Find("id")->AsInt64("id") : JsonResult<int64_t>(0);
  if (!id) return Fail(id.error().Text());
  if (*id <= 0) return Fail("\"operator\" needs a positive \"id\"");
  shop.operatorId = *id;
  auto name = Text(*op, "name");
  if (!name) return Fail(name.error());
  shop.operatorName = std::move(*name);
  auto tin = Text(*op, "tin");
  if (!tin) return Fail(tin.error());
  shop.operator_tin = std::move(*tin);
  shop.operators_json = "[" + std::string(op->Raw()) + "]";

  for (auto [key, out] : {std::pair{"paymentTypes", &shop.payment_types_json},
                          {"merchants", &shop.merchants_json},
                          {"bankAccounts", &shop.bank_accounts_json},
                          {"branches", &shop.branches_json},
                          {"products", &shop.products_json}}) {
    auto section = Section(root, key);
    if (!section) return Fail(section.error());
    *out = std::move(*section);
  }

  if (const JsonNode* merchants = root.Find("merchants"); merchants && merchants->IsArray()) {
    for (const JsonNode& m : merchants->Elements()) {
      auto mtin = Text(m, "tin");
      if (!mtin) return Fail(mtin.error());
      auto& customers = shop.merchants[*mtin];
      const JsonNode* list = m.Find("customers");
      if (list == nullptr || !list->IsArray()) continue;
      for (const JsonNode& c : list->Elements()) {
        auto ctin = Text(c, "tin");
        if (!ctin) return Fail(ctin.error());
        customers.insert(std::move(*ctin));
      }
    }
  }
  return shop;
}

Result<ShopData> LoadShopData(const std::string& path) {
  auto file = ReadWholeFile(path);
  if (!file) return Fail(fmt::format("shop data: {}", file.error().message));
  auto shop = ParseShopData(file->data);
  // The parser sees only text, so the path is added here.
  if (!shop) return Fail(fmt::format("shop data {}: {}", path, shop.error().message));
  return shop;
}

}  // namespace kvitra::sandbox
