// Registration, configuration refresh, merchants, reference data and the operator list, as the
// central server answers them to a terminal.
#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "sandbox/answers.h"
#include "sandbox/key_issuer.h"
#include "sandbox/sandbox.h"
#include "sandbox/shop_data.h"
#include "sandbox/strict_reading.h"

namespace kvitra::sandbox {
namespace {

constexpr int kMasterKeyBits = 2048;
constexpr int kWorkingKeyBytes = 32;
// Must match the range length the store hands out, because a range row holds only its start and
// the end is computed from this constant.
constexpr int64_t kRangeSize = 10000;
// A refresh tops the terminal's pool up to this many numbers once it holds less than one range.
constexpr int64_t kPoolTarget = 2 * kRangeSize;

// New ranges for a terminal that reports `left` numbers.
int RangesWanted(int64_t left) {
  // A terminal with 10000 numbers or more gets no new range, so repeated refreshes do not pile up
  // ranges.
  if (left >= kRangeSize) return 0;
  // Rounds up to whole ranges, with a negative count taken as 0. With 9999 left this is (10001 +
  // 9999) / 10000 = 2, and with 0 left it is 29999 / 10000 = 2.
  return static_cast<int>((kPoolTarget - std::max<int64_t>(left, 0) + kRangeSize - 1) / kRangeSize);
}

}  // namespace

// Turns the bearer token into the stored terminal. On nullopt the error answer is already written,
// so a caller must return at once and write nothing more. An operator's token is refused here even
// when it verifies.
std::optional<TerminalEntity> Sandbox::Terminal(web::RequestContext& ctx) {
  auto holder = tokens_->VerifyHeader(ctx.Header("Authorization"));
  if (!holder || holder->kind != TokenHolder::Kind::kTerminal) {
    Message(ctx, 401, "a valid terminal token is required (Authorization: Bearer ...)")
        .IgnoreError();
    return std::nullopt;
  }
  // Two layers can be empty: a failed lookup is a store error and answers 500, while a successful
  // lookup without a row means the token names a terminal this store does not hold, which answers
  // 401.
  auto terminal = store_->FindTerminal(holder->id);
  if (!terminal || !*terminal) {
    Message(ctx, terminal ? 401 : 500,
            terminal ? fmt::format("terminal {} is not registered here", holder->id)
                     : terminal.error().message)
        .IgnoreError();
    return std::nullopt;
  }
  return std::move(**terminal);
}

// Counterpart of Terminal() for operator tokens, with the same contract: on false the 401 is
// already written and the handler only returns.
bool Sandbox::OperatorCalls(web::RequestContext& ctx) {
  auto holder = tokens_->VerifyHeader(ctx.Header("Authorization"));
  if (holder && holder->kind == TokenHolder::Kind::kOperator) return true;
  Message(ctx, 401, "a valid operator token is required (Authorization: Bearer ...)").IgnoreError();
  return false;
}

// Registers a terminal for the shop's operator and issues its master key.
web::HandlerResult Sandbox::Register(web::RequestContext& ctx) {
  if (!OperatorCalls(ctx)) return {};
  auto query = ExactFields(web::ParseQuery(ctx.request().raw_query), {"operatorId", "version"},
                           "registration query");
  if (!query) return Message(ctx, 400, query.error().message);
  if (!ctx.Body().empty()) return Message(ctx, 400, "registration carries no body");
  if (query->at("version").empty()) return Message(ctx, 400, "registration names no version");
  auto shop = LoadShopData(options_.shop_data_file);
  if (!shop) return Message(ctx, 500, shop.error().message);
  auto operator_id = IntParam(ctx, "operatorId");
  if (!operator_id || *operator_id != shop->operatorId)
    return Message(ctx, 404,
                   fmt::format("operator {} is unknown; the shop data lists operator {}",
                               ctx.QueryParam("operatorId").value_or(""), shop->operatorId));

  auto master = NewRsaKeyDer(kMasterKeyBits);
  if (!master) return Message(ctx, 500, master.error().message);
  auto working = RandomBytes(kWorkingKeyBytes);
  if (!working) return Message(ctx, 500, working.error().message);
  auto password = RandomBytes(16);
  if (!password) return Message(ctx, 500, password.error().message);
  const std::string clear_password = HexEncode(*password);
  TerminalEntity fresh;
  fresh.OperatorId = *operator_id;
  fresh.PasswordHash = HashSha256Hex(clear_password);
  fresh.MasterDer = Base64Encode(*master);
  fresh.WorkingKey = HexEncode(*working);
  fresh.Created = clock_.Now();
  auto terminal = store_->AddTerminal(std::move(fresh));
  if (!terminal) return Message(ctx, 500, terminal.error().message);
  auto master_key = IssueKey(terminal->PosId, *master, transport_der_);
  if (!master_key) return Message(ctx, 500, master_key.error().message);
  log::Info("sandbox registered terminal {} ({}) for operator {}", terminal->PosId, terminal->No,
            *operator_id);
  return ctx.Json(200, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("id").Uint(terminal->PosId);
    w.Key("no").String(terminal->No);
    w.Key("masterKey");
    WriteKeyData(w, *master_key);
    w.Key("username").String(terminal->Username);
    w.Key("password").String(clear_password);
    w.Key("operatorName").String(shop->operatorName);
    w.Key("operatorTIN").String(shop->operator_tin);
    w.EndObject();
  });
}

// The terminal's working key, fresh lottery ranges and the payment types.
web::HandlerResult Sandbox::SendConfig(web::RequestContext& ctx) {
  auto terminal = Terminal(ctx);
  if (!terminal) return {};
  auto query =
      ExactFields(web::ParseQuery(ctx.request().raw_query), {"leftLottery"}, "configuration query");
  if (!query) return Message(ctx, 400, query.error().message);
  auto left = IntParam(ctx, "leftLottery");
  if (!left || *left < 0)
    return Message(ctx, 400, "leftLottery must be a count of lottery numbers");
  auto shop = LoadShopData(options_.shop_data_file);
  if (!shop) return Message(ctx, 500, shop.error().message);
  auto master = Base64Decode(terminal->MasterDer);
  auto working = HexDecode(terminal->WorkingKey);
  if (!master || !working) return Message(ctx, 500, "the terminal's stored keys are unreadable");
  auto working_key = IssueKey(terminal->PosId, *working, *master);
  if (!working_key) return Message(ctx, 500, working_key.error().message);
  auto ranges = store_->IssueRanges(terminal->PosId, RangesWanted(*left), clock_.Now());
  if (!ranges) return Message(ctx, 500, ranges.error().message);
  return ctx.Json(200, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("posId").Uint(terminal->PosId);
    w.Key("no").String(terminal->No);
    w.Key("workingKey");
    WriteKeyData(w, *working_key);
    w.Key("lotteries").BeginArray();
    for (const RangeEntity& r : *ranges) {
      w.BeginObject().Key("id").Uint(r.Id).Key("prefix").String(r.Prefix);
      w.Key("startIndex").Int(r.StartIndex).Key("endIndex").Int(r.StartIndex + kRangeSize - 1);
      w.EndObject();
    }
    w.EndArray();
    w.Key("paymentTypes").Raw(shop->payment_types_json);
    w.EndObject();
  });
}

// The district codes of the shop data, wrapped as the branch service wraps them.
web::HandlerResult Sandbox::SendBranchInfo(web::RequestContext& ctx) {
  auto shop = LoadShopData(options_.shop_data_file);
  if (!shop) return Message(ctx, 500, shop.error().message);
  return ctx.JsonBlob(200,
                      fmt::format(R"({{"msg":"","data":{},"status":200}})", shop->branches_json));
}

// The digest of the product list, by which a terminal knows it has it already.
web::HandlerResult Sandbox::SendProductsVersion(web::RequestContext& ctx) {
  auto shop = LoadShopData(options_.shop_data_file);
  if (!shop) return Message(ctx, 500, shop.error().message);
  return ctx.Json(200, [&](JsonWriter& w) {
    w.BeginObject().Key("md5").String(HashMD5Hex(shop->products_json)).EndObject();
  });
}

void Sandbox::AddSetupRoutes() {
  central_.POST("/api/pos/create", Bind(&Sandbox::Register));
  central_.GET("/api/pos/getConfig2", Bind(&Sandbox::SendConfig));
  // Lists of the shop data, each behind the token its endpoint asks for.
  struct Listing {
    const char* path;
    std::string ShopData::*section;
    bool operator_token;
  };
  for (const Listing& l :
       {Listing{"/api/pos/getMerchants", &ShopData::merchants_json, false},
        Listing{"/api/pos/getBankAccounts", &ShopData::bank_accounts_json, false},
        Listing{"/api/pos/getProducts", &ShopData::products_json, false},
        Listing{"/api/operator/getUserOperators", &ShopData::operators_json, true}}) {
    central_.GET(l.path, [this, l](web::RequestContext& ctx) -> web::HandlerResult {
      if (l.operator_token ? !OperatorCalls(ctx) : !Terminal(ctx)) return {};
      auto shop = LoadShopData(options_.shop_data_file);
      if (!shop) return Message(ctx, 500, shop.error().message);
      return ctx.JsonBlob(200, (*shop).*l.section);
    });
  }

  central_.GET("/api/info/check/getBranchInfo", Bind(&Sandbox::SendBranchInfo));
  central_.GET("/api/pos/productsVersion", Bind(&Sandbox::SendProductsVersion));
}

}  // namespace kvitra::sandbox
