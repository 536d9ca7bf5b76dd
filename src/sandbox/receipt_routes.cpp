// Receipts arriving from terminals: batches, direct sends, the confirmation check, and the list
// of everything received with its verdict.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "config/json_fields.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "crypto/encoding.h"
#include "sandbox/answers.h"
#include "sandbox/sandbox.h"

namespace kvitra::sandbox {
namespace {

namespace jf = json_fields;

constexpr int32_t kRejectedFlag = 3;

Status ReadSent(const JsonNode& n, SentReceipt& r) {
  if (!n.IsObject()) return Fail(jf::Mismatch(n, "JsonReceipt"));
  Status s;
  if (!(s = jf::Field(n, "id", r.id))) return s;
  if (!(s = jf::Field(n, "merchantTin", r.merchantTin))) return s;
  if (!(s = jf::Field(n, "receipt", r.data))) return s;
  if (!(s = jf::Field(n, "checksum", r.checksum))) return s;
  int64_t flag = 0;
  if (!(s = jf::Field(n, "flag", flag))) return s;
  r.flag = static_cast<int32_t>(flag);
  return {};
}

struct CheckRequest {
  std::string id;
};

Status ReadCheck(const JsonNode& n, CheckRequest& r) {
  if (!n.IsObject()) return Fail(jf::Mismatch(n, "ReceiptCheckRequest"));
  return jf::Field(n, "id", r.id);
}

// "AB 00012345": the prefix, then the number.
bool InRange(std::string_view lottery, const RangeEntity& range) {
  if (lottery.size() < 4 || lottery.substr(0, 2) != range.Prefix || lottery[2] != ' ') return false;
  int64_t n = 0;
  const std::string_view digits = lottery.substr(3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return n >= range.StartIndex && n < range.StartIndex + 10000;
}

std::string FormatTime(TimePoint t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

Result<Verdict> Sandbox::Receive(const TerminalEntity& terminal, const SentReceipt& sent) {
  auto shop = LoadShopData(options_.shopDataFile);
  if (!shop) return Fail(shop.error());
  auto workingKey = HexDecode(terminal.WorkingKey);
  if (!workingKey) return Fail(workingKey.error());

  MutexLock lock(receipts_mu_);
  JudgeContext context{
      .posId = terminal.PosId,
      .workingKey = std::move(*workingKey),
      .shop = *shop,
      .rejectTotalSuffix = options_.rejectTotalSuffix,
      .lotteryIssued = [&](std::string_view lottery) -> Result<bool> {
        auto ranges = store_->Ranges(terminal.PosId);
        if (!ranges) return Fail(ranges.error());
        for (const RangeEntity& r : *ranges)
          if (InRange(lottery, r)) return true;
        return false;
      },
      .lotteryHolder = [&](std::string_view lottery,
                           std::string_view id) { return store_->LotteryHolder(lottery, id); },
  };
  auto verdict = Judge(sent, context);
  if (!verdict) return Fail(verdict.error());

  auto earlier = store_->FindReceived(sent.id);
  if (!earlier) return Fail(earlier.error());
  ReceivedEntity row{.Id = sent.id,
                     .PosId = terminal.PosId,
                     .Flag = sent.flag,
                     .MerchantTin = verdict->merchantTin,
                     .TotalAmount = verdict->totalAmount,
                     .Lottery = verdict->lottery,
                     .Rejected = verdict->rejected,
                     .Reason = verdict->reason,
                     .Times = (*earlier ? (*earlier)->Times : 0) + 1,
                     .Received = clock_.Now()};
  if (auto saved = store_->SaveReceived(row); !saved) return Fail(saved.error());
  if (verdict->rejected)
    log::Info("sandbox rejected {} from terminal {}: {}", sent.id, terminal.PosId, verdict->reason);
  else
    log::Info("sandbox confirmed {} from terminal {}", sent.id, terminal.PosId);
  return verdict;
}

void Sandbox::AddReceiptRoutes() {
  central_.POST("/api/pos/receipt", [this](web::RequestContext& ctx) -> web::HandlerResult {
    auto terminal = Terminal(ctx);
    if (!terminal) return {};
    std::vector<SentReceipt> batch;
    auto read = jf::Decode(ctx.Body(), [&](const JsonNode& root) {
      return jf::List(root, "[]JsonReceipt", batch, ReadSent);
    });
    if (!read) return Message(ctx, 400, read.error().message);
    for (const SentReceipt& sent : batch) {
      if (auto received = Receive(*terminal, sent); !received)
        return Message(ctx, 500, received.error().message);
    }
    return ctx.NoContent(200);
  });

  for (const char* path : {"/api/pos/receipt/direct", "/api/pos/receipt/direct/bank",
                           "/api/pos/receipt/direct/bank/queue"}) {
    central_.POST(path, [this](web::RequestContext& ctx) -> web::HandlerResult {
      auto terminal = Terminal(ctx);
      if (!terminal) return {};
      SentReceipt sent;
      auto read =
          jf::Decode(ctx.Body(), [&](const JsonNode& root) { return ReadSent(root, sent); });
      if (!read) return Message(ctx, 400, read.error().message);
      auto verdict = Receive(*terminal, sent);
      if (!verdict) return Message(ctx, 500, verdict.error().message);
      if (verdict->rejected) return Message(ctx, 400, verdict->reason);
      return ctx.NoContent(200);
    });
  }

  central_.POST("/api/pos/receipt/check", [this](web::RequestContext& ctx) -> web::HandlerResult {
    auto terminal = Terminal(ctx);
    if (!terminal) return {};
    std::vector<CheckRequest> asked;
    auto read = jf::Decode(ctx.Body(), [&](const JsonNode& root) {
      return jf::List(root, "[]ReceiptCheckRequest", asked, ReadCheck);
    });
    if (!read) return Message(ctx, 400, read.error().message);
    std::vector<ReceivedEntity> known;
    for (const CheckRequest& a : asked) {
      auto row = store_->FindReceived(a.id);
      if (!row) return Message(ctx, 500, row.error().message);
      // Receipts never received (or another terminal's) are left out: still on their way.
      if (*row && (*row)->PosId == terminal->PosId) known.push_back(std::move(**row));
    }
    return ctx.Json(200, [&](JsonWriter& w) {
      w.BeginArray();
      for (const ReceivedEntity& r : known) {
        w.BeginObject().Key("id").String(r.Id);
        w.Key("flag").Int(r.Rejected ? kRejectedFlag : r.Flag);
        w.Key("error");
        if (r.Rejected)
          w.String(r.Reason);
        else
          w.Null();
        w.EndObject();
      }
      w.EndArray();
    });
  });

  central_.GET("/sandbox/receipts", [this](web::RequestContext& ctx) -> web::HandlerResult {
    auto rows = store_->AllReceived();
    if (!rows) return Message(ctx, 500, rows.error().message);
    return ctx.Json(200, [&](JsonWriter& w) {
      w.BeginArray();
      for (const ReceivedEntity& r : *rows) {
        w.BeginObject();
        w.Key("id").String(r.Id);
        w.Key("posId").Uint(r.PosId);
        w.Key("kind").String(r.Flag == 2 ? "return" : "sale");
        w.Key("merchantTin").String(r.MerchantTin);
        w.Key("totalAmount").String(r.TotalAmount);
        w.Key("lottery").String(r.Lottery);
        w.Key("verdict").String(r.Rejected ? "rejected" : "confirmed");
        w.Key("reason").String(r.Reason);
        w.Key("times").Int(r.Times);
        w.Key("received").String(FormatTime(r.Received));
        w.EndObject();
      }
      w.EndArray();
    });
  });
}

}  // namespace kvitra::sandbox
