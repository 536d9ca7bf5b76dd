// What the sandbox, standing in for the tax authority, makes of one receipt a terminal sent: it
// opens the data with the working key it issued, checks the checksum, reads the receipt and
// confirms it or rejects it with a reason a person can act on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sandbox/shop_data.h"

namespace kvitra::sandbox {

// One item of a batch or a direct send, as the terminal sent it.
struct SentReceipt {
  std::string id;
  std::string merchantTin;
  std::string data;  // Base64 of the envelope
  std::string checksum;
  int32_t flag = 0;  // 1 sale, 2 return, 3 a rejected one sent again
};

struct Verdict {
  int32_t kind = 1;  // 1 sale, 2 return (a resend's kind is told by its id)
  bool rejected = false;
  std::string reason;  // empty when confirmed
  std::string merchantTin;
  std::string totalAmount;
  std::string lottery;
};

struct JudgeContext {
  uint64_t pos_id = 0;
  std::string working_key;  // the 32 clear bytes issued to the terminal (its id is pos_id)
  const ShopData& shop;
  std::string reject_total_suffix;  // empty: the rule is off
  // Whether the number lies in a range issued to this terminal.
  std::function<Result<bool>(std::string_view lottery)> lottery_issued;
  // Another receipt that carried the number, if any.
  std::function<Result<std::optional<std::string>>(std::string_view lottery,
                                                   std::string_view receipt_id)>
      lottery_holder;
  // Whether flag 3 (a rejected receipt sent again by itself) is taken: the direct endpoints
  // take it, batches never carry it.
  bool resends_allowed = false;
};

// The verdict; an error only when the sandbox itself cannot decide (its database fails).
Result<Verdict> Judge(const SentReceipt& sent, const JudgeContext& context);

}  // namespace kvitra::sandbox
