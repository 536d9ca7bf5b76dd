// The sandbox's verdict on one received receipt: every reason it gives, from a sealed receipt
// changed one way at a time.
#include "sandbox/verdict.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/tlv.h"
#include "crypto/des.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "receipt/key_id.h"

namespace kvitra::sandbox {
namespace {

// The first 24 characters serve as the cipher key and the last 8 as its start vector. Seal splits
// at the same position, so the two parts must keep these lengths.
const std::string kWorkingKey = std::string(24, 'k') + std::string(8, 'v');

// The row's data as the terminal stores it: the text under `key` in the envelope, key id `id`.
std::string Seal(std::string_view json, uint64_t id = 7, const std::string& key = kWorkingKey) {
  // The key id stands beside the encrypted text and is itself not encrypted, which is how the
  // verdict can name working key 8 for data sealed under another id.
  TLV envelope(0x68, std::vector<TLV>{});
  envelope.AddElement(TLV(0x41, receipt::KeyIdBytes(id)));
  envelope.AddElement(TLV(
      0x58,
      DesOfb(std::string_view(key).substr(0, 24), std::string_view(key).substr(24), json).value()));
  return Base64Encode(envelope.ToByteArray());
}

// The parameters are the values that the cases vary. The total goes in without quotes, so "10.13"
// becomes a JSON number, and the tenant is the merchant of the second sub-receipt.
std::string Sale(std::string_view total = "545", std::string_view tenant = "123456789012",
                 std::string_view lottery = "AA 00000042") {
  return fmt::format(R"({{"id":"S1","totalAmount":{},"merchantTin":"12345678901","receipts":[)"
                     R"({{"merchantTin":"12345678901"}},{{"merchantTin":"{}"}}],"lottery":"{}"}})",
                     total, tenant, lottery);
}

// The checksum is taken over the plain JSON, not over the sealed data. The id passed here must fit
// the one inside the JSON: "S1" for a sale, or "RS1" for the return of "S1".
SentReceipt Sent(const std::string& json, std::string id = "S1", int32_t flag = 1) {
  return SentReceipt{std::move(id), "12345678901", Seal(json), HashMD5Hex(json), flag};
}

TEST(VerdictTest, ConfirmsSoundReceiptsAndNamesWhatIsWrongWithTheOthers) {
  // 123456789012 is a customer of merchant 12345678901, while 23456789012 is a merchant of its
  // own. The stranger case relies on this: being known to the shop is not enough for a
  // sub-receipt.
  auto shop =
      ParseShopData(R"({"operator":{"id":1},"merchants":[{"tin":"12345678901","customers":[)"
                    R"({"tin":"123456789012"}]},{"tin":"23456789012"}]})");
  ASSERT_TRUE(shop) << shop.error().message;

  struct Case {
    const char* name;
    std::function<void(SentReceipt&, JudgeContext&)> change;
    std::string reason;  // a part of it; empty: confirmed
  };
  const std::vector<Case> cases = {
      {"sound sale", [](SentReceipt&, JudgeContext&) {}, ""},
      {"return", [](SentReceipt& s, JudgeContext&) { s = Sent(R"({"id":"S1"})", "RS1", 2); }, ""},
      {"data changed after sealing",
       [](SentReceipt& s, JudgeContext&) {
         // The encrypted text is the last element of the envelope. In OFB mode a flipped bit
         // changes just the same bit of the decrypted text, so the envelope still parses and the
         // checksum has to catch the change.
         std::string bytes = Base64Decode(s.data).value();
         bytes.back() ^= 1;
         s.data = Base64Encode(bytes);
       },
       "checksum mismatch"},
      {"checksum changed", [](SentReceipt& s, JudgeContext&) { s.checksum[0] ^= 1; },
       "checksum mismatch"},
      {"not Base64", [](SentReceipt& s, JudgeContext&) { s.data = "%%%"; }, "undecryptable data"},
      {"another terminal's key", [](SentReceipt& s, JudgeContext&) { s.data = Seal(Sale(), 8); },
       "undecryptable data: the data is under working key 8"},
      {"unknown flag", [](SentReceipt& s, JudgeContext&) { s.flag = 5; }, "unknown flag 5"},
      {"a rejected sale sent again by itself",
       [](SentReceipt& s, JudgeContext& c) {
         // The flag alone is not enough: the later batch case also sets 3, leaves resends_allowed
         // as it was, and expects a refusal.
         s.flag = 3;
         c.resends_allowed = true;
       },
       ""},
      {"a rejected return sent again by itself",
       [](SentReceipt& s, JudgeContext& c) {
         // Flag 3 is shared by sales and returns, so the kind expected here, 2, follows from the
         // leading "R" of the id.
         s = Sent(R"({"id":"S1"})", "RS1", 3);
         c.resends_allowed = true;
       },
       ""},
      {"flag 3 in a batch", [](SentReceipt& s, JudgeContext&) { s.flag = 3; }, "unknown flag 3"},
      {"id of another receipt", [](SentReceipt& s, JudgeContext&) { s.id = "S2"; },
       "belongs to receipt S1, not to S2"},
      {"unknown merchant", [](SentReceipt& s, JudgeContext&) { s.merchantTin = "99999999999"; },
       "unknown merchant 99999999999"},
      {"sub-receipt of a stranger",
       [](SentReceipt& s, JudgeContext&) { s = Sent(Sale("545", "23456789012")); },
       "unknown merchant 23456789012 in a sub-receipt"},
      {"total on the rejection rule",
       [](SentReceipt& s, JudgeContext&) { s = Sent(Sale("10.13")); }, "ends in .13"},
      {"rule switched off",
       [](SentReceipt& s, JudgeContext& c) {
         // Same total as in the case before; with the suffix emptied, .13 no longer leads to a
         // rejection.
         s = Sent(Sale("10.13"));
         c.reject_total_suffix.clear();
       },
       ""},
      {"lottery never issued",
       [](SentReceipt&, JudgeContext& c) {
         c.lottery_issued = [](std::string_view) -> Result<bool> { return false; };
       },
       "lottery number AA 00000042 lies in no range"},
      {"lottery used twice",
       [](SentReceipt&, JudgeContext& c) {
         // The holder S0 differs from the judged receipt S1, so the number counts as given away.
         c.lottery_holder = [](std::string_view,
                               std::string_view) -> Result<std::optional<std::string>> {
           return std::optional<std::string>("S0");
         };
       },
       "already given to receipt S0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no change reaches the next one.
    SentReceipt sent = Sent(Sale());
    // Key id 7 is also the default of Seal, and the suffix .13 does not match the default total
    // 545, so the receipt is confirmed unless the case changes something.
    JudgeContext context{
        .pos_id = 7,
        .working_key = kWorkingKey,
        .shop = *shop,
        .reject_total_suffix = ".13",
        .lottery_issued = [](std::string_view) -> Result<bool> { return true; },
        .lottery_holder = [](std::string_view, std::string_view)
            -> Result<std::optional<std::string>> { return std::nullopt; },
    };
    c.change(sent, context);
    auto verdict = Judge(sent, context);
    // An error from Judge is not a rejection: it means that no verdict was reached, and it ends
    // the whole test, not just this case.
    ASSERT_TRUE(verdict) << verdict.error().message;
    EXPECT_EQ(verdict->rejected, !c.reason.empty()) << verdict->reason;
    // An empty text is found at position 0, so confirmed cases pass here whatever the reason says;
    // the check of `rejected` is what decides them.
    EXPECT_NE(verdict->reason.find(c.reason), std::string::npos) << verdict->reason;
    EXPECT_EQ(verdict->kind, sent.id.starts_with("R") ? 2 : 1);
  }
}

}  // namespace
}  // namespace kvitra::sandbox
