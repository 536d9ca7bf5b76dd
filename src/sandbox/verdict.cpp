#include "sandbox/verdict.h"

#include <fmt/format.h>

#include "core/json_reader.h"
#include "sandbox/authority_codec.h"
#include "sandbox/qr_reading.h"

namespace kvitra::sandbox {
namespace {

constexpr int32_t kSale = 1;
constexpr int32_t kReturn = 2;
constexpr int32_t kResend = 3;

// Takes the verdict by value, so a refusal keeps the kind, merchant, total and lottery number
// found up to that point.
Verdict Reject(std::string reason, Verdict v = {}) {
  v.rejected = true;
  v.reason = std::move(reason);
  return v;
}

// A missing or unreadable member becomes an empty string, so the comparisons in Judge treat both
// alike.
std::string TextOf(const JsonNode& obj, std::string_view key) {
  const JsonNode* n = obj.Find(key);
  if (n == nullptr) return {};
  auto v = n->AsString(key);
  return v ? *v : std::string();
}

}  // namespace

Result<Verdict> Judge(const SentReceipt& sent, const JudgeContext& context) {
  // A rejected receipt comes back with its stored flag 3, only one at a time; its kind is told
  // by its id.
  const bool resend = sent.flag == kResend && context.resends_allowed;
  if (sent.flag != kSale && sent.flag != kReturn && !resend)
    return Reject(fmt::format("unknown flag {}: 1 marks a sale, 2 a return{}", sent.flag,
                              context.resends_allowed ? ", 3 a resent rejected receipt" : ""));
  const bool is_return = sent.flag == kReturn || (resend && sent.id.starts_with("R"));
  Verdict v;
  v.kind = is_return ? kReturn : kSale;
  v.merchantTin = sent.merchantTin;

  auto sealed = codec::ReadStoredEnvelope(sent.data);
  if (!sealed) return Reject("undecryptable data: " + sealed.error().message, v);
  if (sealed->key_id != context.pos_id)
    return Reject(
        fmt::format("undecryptable data: the data is under working key {}, which was not issued "
                    "to terminal {}",
                    sealed->key_id, context.pos_id),
        v);
  auto json = codec::TripleDesOfb(context.working_key, sealed->ciphertext);
  if (!json) return Reject("undecryptable data: " + json.error().message, v);
  if (codec::Md5Hex(*json) != sent.checksum)
    return Reject(
        "checksum mismatch: the receipt data does not match its MD5 checksum; the stored "
        "receipt was changed after it was written",
        v);
  auto doc = ParseJson(*json);
  if (!doc || !doc->Root().IsObject())
    return Reject("undecryptable data: the data opens but holds no JSON object", v);
  const JsonNode& root = doc->Root();

  const std::string own_id = TextOf(root, "id");
  const std::string expected_id = is_return ? "R" + own_id : own_id;
  if (expected_id != sent.id)
    return Reject(fmt::format("the data belongs to receipt {}, not to {}", expected_id, sent.id),
                  v);
  if (!context.shop.IsMerchant(sent.merchantTin))
    return Reject(fmt::format("unknown merchant {}: not among the merchants of the sandbox's shop "
                              "data",
                              sent.merchantTin),
                  v);
  if (is_return) return v;

  if (const JsonNode* total = root.Find("totalAmount"); total && !total->IsNull())
    v.totalAmount = total->IsString() ? total->StringValue() : std::string(total->Raw());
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
    auto read = ReadQrText(qr, context.pos_id, context.working_key);
    if (!read) return Reject("the QR text does not open: " + read.error().message, v);
    if (read->id != own_id)
      return Reject(fmt::format("the QR text names receipt {}, not {}", read->id, own_id), v);
  }
  if (!v.lottery.empty()) {
    auto issued = context.lottery_issued(v.lottery);
    if (!issued) return Fail(issued.error());
    if (!*issued)
      return Reject(fmt::format("lottery number {} lies in no range issued to terminal {}",
                                v.lottery, context.pos_id),
                    v);
    auto holder = context.lottery_holder(v.lottery, sent.id);
    if (!holder) return Fail(holder.error());
    if (*holder)
      return Reject(
          fmt::format("lottery number {} was already given to receipt {}", v.lottery, **holder), v);
  }
  if (!context.reject_total_suffix.empty() && v.totalAmount.ends_with(context.reject_total_suffix))
    return Reject(fmt::format("total amount {} ends in {}: the sandbox rejects such receipts on "
                              "purpose, to let the rejected-receipt flow be tried "
                              "(--reject-total-suffix)",
                              v.totalAmount, context.reject_total_suffix),
                  v);
  return v;
}

}  // namespace kvitra::sandbox
