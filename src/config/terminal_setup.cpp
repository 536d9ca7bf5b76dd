#include "config/terminal_setup.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/log.h"
#include "core/version.h"
#include "crypto/encoding.h"

namespace kvitra {
namespace {

// The three texts are hex as received and are turned into bytes by DecodeKeyHex. An id of 0 stands
// for no key sent, which UpdateConfig relies on for the working key.
struct KeyData {
  int64_t id = 0;
  std::string key;
  std::string hash;
  std::string encedHash;
};

struct RegistrationResult {
  int64_t id = 0;
  std::string no;
  KeyData masterKey;
  std::string username;
  std::string password;
  std::string operatorName;
  std::string operatorTIN;
};

struct LotteryRange {
  int64_t id = 0;
  std::string prefix;
  int64_t startIndex = 0;
  int64_t endIndex = 0;
};

// paymentTypes is optional to keep an answer without the list apart from one that sends an empty
// list.
struct ConfigResult {
  int64_t posId = 0;
  std::string no;
  KeyData workingKey;
  std::vector<LotteryRange> lotteries;
  std::optional<std::vector<PaymentType>> paymentTypes;
};

constexpr std::string_view ValueTypeName(std::type_identity<LotteryRange>) {
  return "LotteryRange";
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, KeyData& k) {
  return JsonRecord(n, at, "KeyData")
      .Field("id", k.id)
      .Field("key", k.key)
      .Field("hash", k.hash)
      .Field("encedHash", k.encedHash)
      .Done();
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, RegistrationResult& r) {
  return JsonRecord(n, at, "RegistrationResult")
      .Field("id", r.id)
      .Field("no", r.no)
      .Field("masterKey", r.masterKey)
      .Field("username", r.username)
      .Field("password", r.password)
      .Field("operatorName", r.operatorName)
      .Field("operatorTIN", r.operatorTIN)
      .Done();
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, LotteryRange& l) {
  return JsonRecord(n, at, "LotteryRange")
      .Field("id", l.id)
      .Field("prefix", l.prefix)
      .Field("startIndex", l.startIndex)
      .Field("endIndex", l.endIndex)
      .Done();
}

}  // namespace

// Outside the unnamed namespace, beside PaymentType, where the record reader finds them.
constexpr std::string_view ValueTypeName(std::type_identity<PaymentType>) { return "PaymentType"; }

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, PaymentType& p) {
  return JsonRecord(n, at, "PaymentType").Field("code", p.Code).Field("name", p.Name).Done();
}

namespace {

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, ConfigResult& r) {
  return JsonRecord(n, at, "ConfigResult")
      .Field("posId", r.posId)
      .Field("no", r.no)
      .Field("workingKey", r.workingKey)
      .Field("lotteries", r.lotteries)
      .Field("paymentTypes", r.paymentTypes)
      .Done();
}

// The values of KeyData after hex decoding: the text "0aff" becomes the two bytes 0x0A and 0xFF.
// The strings hold raw bytes and are not meant for printing.
struct DecodedKey {
  std::string key, hash, encedHash;
};

// The three hex texts in order; the first that is not hex ends it.
Result<DecodedKey> DecodeKeyHex(const KeyData& k) {
  DecodedKey out;
  auto key = HexDecode(k.key);
  if (!key) return Fail(key.error());
  auto hash = HexDecode(k.hash);
  if (!hash) return Fail(hash.error());
  auto enced = HexDecode(k.encedHash);
  if (!enced) return Fail(enced.error());
  return DecodedKey{std::move(*key), std::move(*hash), std::move(*enced)};
}

// The trailing space is part of the value, both for the prefix test and for building headers.
constexpr std::string_view kBearer = "Bearer ";

}  // namespace

Status TerminalSetup::CreateConfig(int64_t operator_id, std::string_view token) {
  auto settings = settings_.GetSettings();
  if (!settings) return Fail(settings.error());

  HttpRequest request;
  request.method = "POST";
  request.url =
      settings->General.VeskoUrl + std::string(kCreatePath) + "?" +
      FormBody({{"operatorId", std::to_string(operator_id)}, {"version", std::string(kVersion)}});
  request.kind = RequestKind::kConfiguration;
  request.headers = {{"Authorization", token.starts_with(kBearer)
                                           ? std::string(token)
                                           : std::string(kBearer) + std::string(token)}};
  auto response = p_.http.Do(request);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail(fmt::format("CreateConfig Server Error: status={}, error={}", response->status,
                            response->status_line));
  }
  auto result = DecodeAnswer<RegistrationResult>(response->body, response->max_json_values);
  if (!result) return Fail(result.error());
  log::Debug(
      "Result: {{id:{} no:{} masterKey:{{id:{}}} username:{} "
      "operatorName:{} operatorTIN:{}}}",
      result->id, result->no, result->masterKey.id, result->username, result->operatorName,
      result->operatorTIN);

  p_.config.GetConfig().With([&](Config& c) {
    c.PosID = result->id;
    c.PosNo = result->no;
    c.Username = result->username;
    c.Password = result->password;
    c.OperatorName = result->operatorName;
    c.OperatorTIN = result->operatorTIN;
  });

  auto master = DecodeKeyHex(result->masterKey);
  if (!master) return Fail(master.error());
  if (auto set =
          p_.keys.SetMasterKey(static_cast<uint64_t>(result->masterKey.id), std::move(master->key),
                               std::move(master->hash), std::move(master->encedHash));
      !set) {
    return set;
  }
  return UpdateConfig();
}

Status TerminalSetup::RegisterTerminal(int64_t operator_id, std::string_view token) {
  MutexLock lock(registration_mu_);
  if (Status loaded = p_.config.Loaded(); !loaded) {
    return Fail(fmt::format(kRegistrationUnreadableMessage, loaded.error().message),
                ErrorKind::kUnavailable);
  }
  if (p_.config.GetConfig().With([](const Config& c) { return c.PosID != 0; }))
    return Fail(std::string(kAlreadyConfiguredMessage), ErrorKind::kDuplicate);
  // Every row of the receipt table is a receipt the central server has not confirmed.
  auto database = p_.database.GetDatabase();
  if (!database) return Fail(database.error());
  auto waiting = (*database)->Count<db::ReceiptEntity>();
  if (!waiting) return Fail(waiting.error());
  if (*waiting > 0)
    return Fail(fmt::format(kReceiptsWaitingMessage, *waiting), ErrorKind::kDuplicate);
  return CreateConfig(operator_id, token);
}

Status TerminalSetup::UpdateConfig() {
  MutexLock lock(refresh_mu_);
  RunningSince::Scope running(refresh_running_, p_.clock.Now());
  ConfigRecord& record = p_.config.GetConfig();
  auto [user, password] =
      record.With([](const Config& c) { return std::pair(c.Username, c.Password); });
  auto token = p_.tokens.GetToken(user, password, /*force=*/true);
  if (!token) return Fail(token.error());

  auto settings = settings_.GetSettings();
  if (!settings) return Fail(settings.error());

  HttpRequest request;
  request.method = "GET";
  request.kind = RequestKind::kConfiguration;
  request.headers = {{"Authorization", std::string(kBearer) + token->AccessToken}};
  request.url = settings->General.VeskoUrl + std::string(kGetConfigPath) + "?" +
                FormBody({{"leftLottery", std::to_string(p_.lottery.CountLotteries())}});
  auto response = p_.http.Do(request);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail(
        fmt::format("Server Error: status={}, error={}", response->status, response->status_line));
  }
  auto result = DecodeAnswer<ConfigResult>(response->body, response->max_json_values);
  if (!result) return Fail(result.error());

  // Read (and cache) the condition while the key that encrypted it is still the
  // stored one, so the rewrite below can keep the operator's setting.
  p_.condition.GetCondition();

  if (result->workingKey.id > 0) {
    auto working = DecodeKeyHex(result->workingKey);
    if (!working) return Fail(working.error());
    if (auto set = p_.keys.SetWorkingKey(static_cast<uint64_t>(result->workingKey.id),
                                         std::move(working->key), std::move(working->hash),
                                         std::move(working->encedHash));
        !set) {
      return set;
    }
  }

  record.With([&](Config& c) { c.PosNo = result->no; });
  for (const LotteryRange& range : result->lotteries) {
    Lottery l;
    l.Id = range.id;
    l.Prefix = range.prefix;
    l.StartIndex = range.startIndex;
    if (auto added = p_.lottery.AddLottery(l); !added) return added;
  }
  record.With([&](Config& c) { c.PaymentTypes = result->paymentTypes; });

  p_.tasks.Start([&merchants = p_.merchants, access = token->AccessToken,
                  base = settings->General.VeskoUrl] { merchants.updateMerchants(access, base); });

  if (auto written = record.Write(); !written) return written;
  // The value current now, not the one read above: the operator may have set
  // it in between.
  if (auto rewritten = p_.condition.RewriteCondition(); !rewritten)
    log::Warning("Could not rewrite condition: {}", rewritten.error().message);
  return {};
}

}  // namespace kvitra
