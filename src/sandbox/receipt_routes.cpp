// Receipts arriving from terminals: batches, direct sends, the confirmation check, and the list
// of everything received with its verdict.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <map>
#include <vector>

#include "core/json_writer.h"
#include "core/log.h"
#include "crypto/encoding.h"
#include "sandbox/answers.h"
#include "sandbox/authority_codec.h"
#include "sandbox/qr_reading.h"
#include "sandbox/sandbox.h"
#include "sandbox/strict_reading.h"

namespace kvitra::sandbox {
namespace {

// The check answer puts this in place of the stored flag of a rejected receipt, so the terminal
// sees 3 there whatever kind the row holds.
constexpr int32_t kRejectedFlag = 3;

Status ReadSent(const JsonNode& n, SentReceipt& r) {
  std::string mac_address, ip_address;
  int64_t flag = 0;
  Status read = StrictObject(n, "JsonReceipt")
                    .Text("id", r.id)
                    .Text("merchantTin", r.merchantTin)
                    .Text("macAddress", mac_address)
                    .Text("ipAddress", ip_address)
                    .Text("receipt", r.data)
                    .Text("checksum", r.checksum)
                    .Integer("flag", flag)
                    .Finish();
  if (!read) return read;
  if (flag < INT32_MIN || flag > INT32_MAX)
    return Fail(fmt::format("JsonReceipt.flag {} is no 32-bit number", flag));
  r.flag = static_cast<int32_t>(flag);
  return {};
}

struct CheckRequest {
  std::string id;
  int64_t tryNum = 0;
};

Status ReadCheck(const JsonNode& n, CheckRequest& r) {
  return StrictObject(n, "ReceiptCheckRequest")
      .Text("id", r.id)
      .Integer("tryNum", r.tryNum)
      .Finish();
}

// A JSON array body whose every item reads with `read`; the first item at fault is named.
template <class T, class ReadOne>
Status ReadArray(web::RequestContext& ctx, std::vector<T>& out, ReadOne read) {
  if (auto type = ExpectContentType(ctx, "application/json"); !type) return type;
  auto doc = ParseJson(ctx.Body());
  if (!doc) return Fail(doc.error().Text());
  if (!doc->Root().IsArray())
    return Fail(
        fmt::format("the body must be a JSON array, not {}", JsonTypeName(doc->Root().Type())));
  const auto& items = doc->Root().Elements();
  // Sized up front so each item is read in place; an empty array succeeds with an empty `out`.
  // After a failure `out` holds the items read so far, so callers must drop it, as both do by
  // answering 400.
  out.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto s = read(items[i], out[i]); !s)
      return Fail(fmt::format("item {}: {}", i, s.error().message));
  }
  return {};
}

// "AB 00012345": the prefix, then the number.
bool InRange(std::string_view lottery, const RangeEntity& range) {
  // The length test comes first because it makes lottery[2] and substr(3) valid: two prefix
  // letters, the space and at least one digit.
  if (lottery.size() < 4 || lottery.substr(0, 2) != range.Prefix || lottery[2] != ' ') return false;
  int64_t n = 0;
  const std::string_view digits = lottery.substr(3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is no digit, so "AB 12x" would read as 12.
  // Comparing `end` with the end of the text refuses such leftovers.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // A range holds 10000 numbers, its end excluded: StartIndex 10000 covers 10000 to 19999, so "AB
  // 00012345" is inside and 20000 belongs to the next block. The 10000 must agree with the block
  // size PlaceRange uses in sandbox_store.cpp.
  return n >= range.StartIndex && n < range.StartIndex + 10000;
}

// Cut to whole seconds first, since fmt's %S also prints the fraction when the time point is finer
// than a second.
std::string FormatTime(TimePoint t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

Result<Verdict> Sandbox::Receive(const TerminalEntity& terminal, const SentReceipt& sent,
                                 bool direct) {
  auto shop = LoadShopData(options_.shop_data_file);
  if (!shop) return Fail(shop.error());
  auto working_key = HexDecode(terminal.WorkingKey);
  if (!working_key) return Fail(working_key.error());

  MutexLock lock(receipts_mu_);
  JudgeContext context{
      .pos_id = terminal.PosId,
      .working_key = std::move(*working_key),
      .shop = *shop,
      .reject_total_suffix = options_.reject_total_suffix,
      .lottery_issued = [&](std::string_view lottery) -> Result<bool> {
        auto ranges = store_->Ranges(terminal.PosId);
        if (!ranges) return Fail(ranges.error());
        for (const RangeEntity& r : *ranges)
          if (InRange(lottery, r)) return true;
        return false;
      },
      .lottery_holder = [&](std::string_view lottery,
                            std::string_view id) { return store_->LotteryHolder(lottery, id); },
      .resends_allowed = direct,
  };
  auto verdict = Judge(sent, context);
  if (!verdict) return Fail(verdict.error());

  auto earlier = store_->FindReceived(sent.id);
  if (!earlier) return Fail(earlier.error());
  ReceivedEntity row{.Id = sent.id,
                     .PosId = terminal.PosId,
                     .Flag = verdict->kind,
                     .MerchantTin = verdict->merchantTin,
                     .TotalAmount = verdict->totalAmount,
                     .Lottery = verdict->lottery,
                     .Rejected = verdict->rejected,
                     .Reason = verdict->reason,
                     .Times = (*earlier ? (*earlier)->Times : 0) + 1,
                     .Received = clock_.Now()};
  if (auto saved = store_->SaveReceived(row, sent.flag); !saved) return Fail(saved.error());
  if (verdict->rejected)
    log::Info("sandbox rejected {} from terminal {}: {}", sent.id, terminal.PosId, verdict->reason);
  else
    log::Info("sandbox confirmed {} from terminal {}", sent.id, terminal.PosId);
  return verdict;
}

// A batch of sent receipts, judged one by one.
web::HandlerResult Sandbox::PostBatch(web::RequestContext& ctx) {
  auto terminal = Terminal(ctx);
  if (!terminal) return {};
  std::vector<SentReceipt> batch;
  if (auto read = ReadArray(ctx, batch, ReadSent); !read)
    return Message(ctx, 400, read.error().message);
  for (const SentReceipt& sent : batch) {
    if (auto received = Receive(*terminal, sent, /*direct=*/false); !received)
      return Message(ctx, 500, received.error().message);
  }
  return ctx.NoContent(200);
}

// One receipt sent on its own; a rejection is the answer's message.
web::HandlerResult Sandbox::PostDirect(web::RequestContext& ctx) {
  auto terminal = Terminal(ctx);
  if (!terminal) return {};
  if (auto type = ExpectContentType(ctx, "application/json"); !type)
    return Message(ctx, 400, type.error().message);
  auto doc = ParseJson(ctx.Body());
  if (!doc) return Message(ctx, 400, doc.error().Text());
  SentReceipt sent;
  if (auto read = ReadSent(doc->Root(), sent); !read)
    return Message(ctx, 400, read.error().message);
  auto verdict = Receive(*terminal, sent, /*direct=*/true);
  if (!verdict) return Message(ctx, 500, verdict.error().message);
  if (verdict->rejected) return Message(ctx, 400, verdict->reason);
  return ctx.NoContent(200);
}

// The verdicts on the receipts asked about that arrived from this terminal.
web::HandlerResult Sandbox::PostCheck(web::RequestContext& ctx) {
  auto terminal = Terminal(ctx);
  if (!terminal) return {};
  std::vector<CheckRequest> asked;
  if (auto read = ReadArray(ctx, asked, ReadCheck); !read)
    return Message(ctx, 400, read.error().message);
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
}

// What a scanning app learns from a printed receipt's QR text (the body: its digits).
web::HandlerResult Sandbox::PostQrText(web::RequestContext& ctx) {
  std::string_view text = ctx.Body();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  auto sealed = codec::ReadQrEnvelope(text);
  if (!sealed) return Message(ctx, 400, "the QR text does not open: " + sealed.error().message);
  auto terminal = store_->FindTerminal(sealed->key_id);
  if (!terminal) return Message(ctx, 500, terminal.error().message);
  if (!*terminal)
    return Message(ctx, 404, fmt::format("no terminal {} was registered here", sealed->key_id));
  auto key = HexDecode((*terminal)->WorkingKey);
  if (!key) return Message(ctx, 500, "the terminal's stored key is unreadable");
  auto qr = ReadQrText(text, (*terminal)->PosId, *key);
  if (!qr) return Message(ctx, 400, "the QR text does not open: " + qr.error().message);
  return ctx.Json(200, [&](JsonWriter& w) {
    w.BeginObject().Key("posId").Uint(qr->key_id);
    for (auto [key, value] : {std::pair{"version", &qr->version},
                              {"id", &qr->id},
                              {"totalAmount", &qr->totalAmount},
                              {"totalVAT", &qr->totalVAT},
                              {"totalCityTax", &qr->totalCityTax},
                              {"date", &qr->date},
                              {"issueDate", &qr->issue_date},
                              {"type", &qr->type},
                              {"merchantTin", &qr->merchantTin},
                              {"customerTin", &qr->customerTin},
                              {"consumerNo", &qr->consumerNo},
                              {"invoiceId", &qr->invoiceId},
                              {"inactiveId", &qr->inactiveId},
                              {"lottery", &qr->lottery}})
      w.Key(key).String(*value);
    w.EndObject();
  });
}

// Every receipt that arrived, with each verdict it was given.
web::HandlerResult Sandbox::ListReceived(web::RequestContext& ctx) {
  auto rows = store_->AllReceived();
  if (!rows) return Message(ctx, 500, rows.error().message);
  auto verdicts = store_->AllVerdicts();
  if (!verdicts) return Message(ctx, 500, verdicts.error().message);
  std::map<std::string, std::vector<const VerdictEntity*>> history;
  for (const VerdictEntity& v : *verdicts) history[v.ReceiptId].push_back(&v);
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
      // Every verdict given, a resend's beside the rejection before it.
      w.Key("verdicts").BeginArray();
      for (const VerdictEntity* v : history[r.Id]) {
        w.BeginObject().Key("flag").Int(v->Flag);
        w.Key("verdict").String(v->Rejected ? "rejected" : "confirmed");
        w.Key("reason").String(v->Reason);
        w.Key("received").String(FormatTime(v->Received)).EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  });
}

void Sandbox::AddReceiptRoutes() {
  central_.POST("/api/pos/receipt", Bind(&Sandbox::PostBatch));
  for (const char* path : {"/api/pos/receipt/direct", "/api/pos/receipt/direct/bank",
                           "/api/pos/receipt/direct/bank/queue"})
    central_.POST(path, Bind(&Sandbox::PostDirect));
  central_.POST("/api/pos/receipt/check", Bind(&Sandbox::PostCheck));
  central_.POST("/sandbox/qr", Bind(&Sandbox::PostQrText));
  central_.GET("/sandbox/receipts", Bind(&Sandbox::ListReceived));
}

}  // namespace kvitra::sandbox
