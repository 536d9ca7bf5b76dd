#include "sandbox/verdict.h"

#include <fmt/format.h>

#include "core/json_reader.h"
#include "crypto/des.h"
#include "receipt/qr_data.h"
#include "receipt/stored_data.h"

namespace kvitra::sandbox {
namespace {

constexpr int32_t kSale = 1;
constexpr int32_t kReturn = 2;

Verdict Reject(std::string reason, Verdict v = {}) {
  v.rejected = true;
  v.reason = std::move(reason);
  return v;
}

std::string TextOf(const JsonNode& obj, std::string_view key) {
  const JsonNode* n = obj.Find(key);
  if (n == nullptr) return {};
  auto v = n->AsString(key);
  return v ? *v : std::string();
}

}  // namespace

Result<Verdict> Judge(const SentReceipt& sent, const JudgeContext& context) {
  if (sent.flag != kSale && sent.flag != kReturn)
    return Reject(fmt::format("unknown flag {}: 1 marks a sale, 2 a return", sent.flag));

  bool deciphered = false;
  const receipt::KeyedDecipher decipher = [&](uint64_t keyId,
                                              std::string_view ciphertext) -> Result<std::string> {
    if (keyId != context.posId || context.workingKey.size() != 32)
      return Fail(
          fmt::format("the data is under working key {}, which was not issued to terminal {}",
                      keyId, context.posId));
    deciphered = true;
    return DesOfb(std::string_view(context.workingKey).substr(0, 24),
                  std::string_view(context.workingKey).substr(24), ciphertext);
  };
  auto json = receipt::OpenStoredData(sent.data, sent.checksum, decipher);
  if (!json) {
    if (deciphered)
      return Reject(
          "checksum mismatch: the receipt data does not match its MD5 checksum; the stored "
          "receipt was changed after it was written");
    return Reject("undecryptable data: " + json.error().message);
  }
  auto doc = ParseJson(*json);
  if (!doc || !doc->Root().IsObject())
    return Reject("undecryptable data: the data opens but holds no JSON object");
  const JsonNode& root = doc->Root();

  Verdict v;
  v.merchantTin = sent.merchantTin;
  const std::string ownId = TextOf(root, "id");
  const std::string expectedId = sent.flag == kReturn ? "R" + ownId : ownId;
  if (expectedId != sent.id)
    return Reject(fmt::format("the data belongs to receipt {}, not to {}", expectedId, sent.id), v);
  if (!context.shop.IsMerchant(sent.merchantTin))
    return Reject(fmt::format("unknown merchant {}: not among the merchants of the sandbox's shop "
                              "data",
                              sent.merchantTin),
                  v);
  if (sent.flag == kReturn) return v;

  if (const JsonNode* total = root.Find("totalAmount")) {
    auto amount = total->AsDecimal("totalAmount");
    if (amount) v.totalAmount = amount->ToString();
  }
  v.lottery = TextOf(root, "lottery");
  const std::string merchant = TextOf(root, "merchantTin");
  if (merchant != sent.merchantTin)
    return Reject(fmt::format("the receipt is for merchant {}, but was sent as merchant {}",
                              merchant, sent.merchantTin),
                  v);
  if (const JsonNode* subs = root.Find("receipts"); subs && subs->IsArray()) {
    for (const JsonNode& sub : subs->Elements()) {
      const std::string tin = TextOf(sub, "merchantTin");
      if (!context.shop.MayIssueFor(merchant, tin))
        return Reject(fmt::format("unknown merchant {} in a sub-receipt: neither merchant {} nor "
                                  "one of its customers in the sandbox's shop data",
                                  tin, merchant),
                      v);
    }
  }
  if (const std::string qr = TextOf(root, "qrData"); !qr.empty()) {
    if (auto opened = receipt::OpenQrText(qr, decipher); !opened)
      return Reject("the QR text does not open: " + opened.error().message, v);
  }
  if (!v.lottery.empty()) {
    auto issued = context.lotteryIssued(v.lottery);
    if (!issued) return Fail(issued.error());
    if (!*issued)
      return Reject(fmt::format("lottery number {} lies in no range issued to terminal {}",
                                v.lottery, context.posId),
                    v);
    auto holder = context.lotteryHolder(v.lottery, sent.id);
    if (!holder) return Fail(holder.error());
    if (*holder)
      return Reject(
          fmt::format("lottery number {} was already given to receipt {}", v.lottery, **holder), v);
  }
  if (!context.rejectTotalSuffix.empty() && v.totalAmount.ends_with(context.rejectTotalSuffix))
    return Reject(fmt::format("total amount {} ends in {}: the sandbox rejects such receipts on "
                              "purpose, to let the rejected-receipt flow be tried "
                              "(--reject-total-suffix)",
                              v.totalAmount, context.rejectTotalSuffix),
                  v);
  return v;
}

}  // namespace kvitra::sandbox
