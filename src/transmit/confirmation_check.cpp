// The confirmation check at the start of each pass: the central server says which sent rows it
// accepted (deleted here) and which it rejected (flag 3 with its reason).
#include <fmt/format.h>

#include <utility>

#include "config/json_fields.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "transmit/receipt_post.h"
#include "transmit/transmission.h"

namespace kvitra::transmit {
namespace {

namespace jf = json_fields;

Status ReadCheckResult(const JsonNode& n, ReceiptCheckResult& r) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Fail(jf::Mismatch(n, "ReceiptCheckResult"));
  if (auto s = jf::Field(n, "id", r.id); !s) return s;
  if (const JsonNode* flag = n.Find("flag")) {
    auto v = flag->AsInt32("flag");
    if (!v) return Fail(v.error().Text());
    r.flag = *v;
  }
  if (const JsonNode* error = n.Find("error"); error != nullptr && !error->IsNull()) {
    auto v = error->AsString("error");
    if (!v) return Fail(v.error().Text());
    r.error = std::move(*v);
  }
  return {};
}

}  // namespace

std::string Describe(const std::vector<ReceiptCheckResult>& results) {
  std::string out = "[";
  for (const ReceiptCheckResult& r : results) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{{} {} {}}}", r.id, r.flag, r.error.value_or(""));
  }
  return out + "]";
}

void Transmission::checkReceiptsLocked() {
  log::Info("Checking receipts from host.");
  auto db = p_.database.GetDatabase();
  if (!db) {
    log::Error("check receipts error: {}", db.error().message);
    return;
  }
  std::vector<SentRow> batch;
  std::string after;
  while (true) {
    auto page =
        (*db)->Run([&](db::Session& s) { return ReadSentPage(s, after, options_.pageRows); });
    if (!page) {
      log::Error("check receipts error: {}", page.error().message);
      return;
    }
    const bool last = page->size() < options_.pageRows;
    if (!last) after = page->back().id;
    for (SentRow& row : *page) {
      batch.push_back(std::move(row));
      if (batch.size() == kBatchRows) sendForCheckReceiptIds(std::exchange(batch, {}));
    }
    if (last) break;
  }
  if (!batch.empty()) sendForCheckReceiptIds(batch);
}

void Transmission::sendForCheckReceiptIds(const std::vector<SentRow>& batch) {
  JsonWriter w;
  w.BeginArray();
  for (const SentRow& row : batch) {
    w.BeginObject().Key("id").String(row.id).Key("tryNum").Int(row.tryNum).EndObject();
  }
  w.EndArray();
  std::string body = w.Take();
  log::Debug("Json ReceiptIds Data: {}", body);

  auto post = PrepareReceiptPost(settings_, p_.tokens, p_.config, std::move(body),
                                 /*freshToken=*/true);
  if (!post) {
    log::Error("Error is occured before check receiptIds: {}", post.error().message);
    return;
  }
  post->To(kReceiptCheckPath);
  auto response = p_.http.Do(post->request);
  if (!response) {
    log::Error("Error is occured after check receiptIds: {}", response.error().message);
    return;
  }
  if (response->status != 200) {
    log::Error("Error is occured after check receiptIds: {}", StatusText(*response));
    return;
  }
  std::vector<ReceiptCheckResult> results;
  auto decoded = jf::Decode(response->body, [&](const JsonNode& root) {
    return jf::List(root, "[]ReceiptCheckResult", results, ReadCheckResult);
  });
  if (!decoded) {
    log::Error("Error is occured after check receiptIds: {}", decoded.error().message);
    return;
  }
  log::Debug("Response ReceiptIds: {}", Describe(results));

  auto db = p_.database.GetDatabase();
  if (!db) {
    log::Error("Error is occured after check receiptIds: {}", db.error().message);
    return;
  }
  std::vector<std::string> confirmed;
  for (const ReceiptCheckResult& r : results) {
    if (r.flag != kRejectedFlag) confirmed.push_back(r.id);
  }
  if (!confirmed.empty()) {
    if (auto deleted = DeleteRows(**db, confirmed); !deleted) {
      log::Error("Error is occured after check receiptIds: {}", deleted.error().message);
      return;
    }
  }
  for (const ReceiptCheckResult& r : results) {
    if (r.flag == kRejectedFlag) (void)MarkRejected(**db, r.id, r.error);  // failures ignored
  }
}

Result<std::vector<ReceiptCheckResult>> Transmission::GetErrorReceipt() {
  auto db = p_.database.GetDatabase();
  if (!db) return Fail(db.error());
  auto rows = ReadRejected(**db);
  if (!rows) return Fail(rows.error());
  std::vector<ReceiptCheckResult> out;
  out.reserve(rows->size());
  for (db::ReceiptEntity& row : *rows) {
    out.push_back({std::move(row.Id), row.Flag, std::move(row.ErrorMsg)});
  }
  return out;
}

}  // namespace kvitra::transmit
