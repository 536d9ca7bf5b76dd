// The confirmation check at the start of each pass: the central server says which sent rows it
// accepted (deleted here) and which it rejected (flag 3 with its reason).
#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "core/json_record.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "transmit/paged_batches.h"
#include "transmit/receipt_post.h"
#include "transmit/transmission.h"

namespace kvitra::transmit {
namespace {

// One answer item; `flagged` tells whether it carried a flag at all.
struct CheckVerdict {
  ReceiptCheckResult result;
  bool flagged = false;
};

constexpr std::string_view ValueTypeName(std::type_identity<CheckVerdict>) {
  return "ReceiptCheckResult";
}

JsonRead ReadValue(const JsonNode& n, const JsonAt& at, CheckVerdict& verdict) {
  std::optional<int32_t> flag;
  JsonRead read = JsonRecord(n, at, "ReceiptCheckResult")
                      .Field("id", verdict.result.id)
                      .Field("flag", flag)
                      .Field("error", verdict.result.error)
                      .Done();
  verdict.flagged = flag.has_value();
  if (flag) verdict.result.flag = *flag;
  return read;
}

}  // namespace

// Gives "[{A1 1 } {A2 3 bad sum}]" for two items, the first without an error. A length above 1
// means that an item already follows the bracket, so a space is due.
std::string Describe(const std::vector<ReceiptCheckResult>& results) {
  std::string out = "[";
  for (const ReceiptCheckResult& r : results) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{{} {} {}}}", r.id, r.flag, r.error.value_or(""));
  }
  return out + "]";
}

void Transmission::CheckReceiptsLocked(PassTally& tally) {
  log::Info("Checking receipts from host.");
  auto db = p_.database.GetDatabase();
  if (!db) {
    log::Error("check receipts error: {}", db.error().message);
    return;
  }
  CheckIgnored ignored;
  auto send = [&](const std::vector<SentRow>& batch) {
    (sendForCheckReceiptIds(batch, ignored) ? tally.checks_answered : tally.checks_failed)++;
  };
  auto read_page = [&](std::string_view after, std::size_t limit) {
    return (*db)->Run([&](db::Session& s) { return ReadSentPage(s, after, limit); });
  };
  auto id_of = [](const SentRow& row) -> const std::string& { return row.id; };
  if (auto walked = ForEachBatch(read_page, id_of, options_.page_rows, kBatchRows, send); !walked)
    log::Error("check receipts error: {}", walked.error().message);
  if (ignored.unflagged > 0 || ignored.not_asked > 0) {
    log::Warning(
        "Check answers changed nothing for {} items without a flag and {} items of receipts "
        "not asked about",
        ignored.unflagged, ignored.not_asked);
  }
  checks_answered_ += tally.checks_answered;
  checks_failed_ += tally.checks_failed;
}

bool Transmission::sendForCheckReceiptIds(const std::vector<SentRow>& batch,
                                          CheckIgnored& ignored) {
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
    return false;
  }
  post->To(kReceiptCheckPath);
  auto response = p_.http.Do(post->request);
  if (!response) {
    log::Error("Error is occured after check receiptIds: {}", response.error().message);
    return false;
  }
  if (response->status != 200) {
    log::Error("Error is occured after check receiptIds: {}", StatusText(*response));
    return false;
  }
  auto verdicts =
      DecodeAnswer<std::vector<CheckVerdict>>(response->body, response->max_json_values);
  if (!verdicts) {
    log::Error("Error is occured after check receiptIds: {}", verdicts.error().message);
    return false;
  }
  std::vector<ReceiptCheckResult> results;
  results.reserve(verdicts->size());
  for (const CheckVerdict& v : *verdicts) results.push_back(v.result);
  log::Debug("Response ReceiptIds: {}", Describe(results));

  auto db = p_.database.GetDatabase();
  if (!db) {
    log::Error("Error is occured after check receiptIds: {}", db.error().message);
    return false;
  }
  // Only a verdict on a row this check asked about counts: an answer that names other rows, or
  // leaves the flag out, must not delete a receipt the central server may never have had.
  std::unordered_set<std::string_view> asked;
  for (const SentRow& row : batch) asked.insert(row.id);
  std::vector<std::string> confirmed;
  std::vector<const ReceiptCheckResult*> rejected;
  for (const CheckVerdict& v : *verdicts) {
    if (!asked.contains(v.result.id)) {
      ++ignored.not_asked;
    } else if (!v.flagged) {
      ++ignored.unflagged;
    } else if (v.result.flag == kRejectedFlag) {
      rejected.push_back(&v.result);
    } else {
      confirmed.push_back(v.result.id);
    }
  }
  if (!confirmed.empty()) {
    if (auto deleted = DeleteConfirmed(**db, confirmed); !deleted) {
      log::Error("Error is occured after check receiptIds: {}", deleted.error().message);
      return false;
    }
  }
  for (const ReceiptCheckResult* r : rejected) {
    MarkRejected(**db, r->id, r->error).IgnoreError();  // failures ignored
  }
  return true;
}

// Reduces each rejected row to id, flag and error text, moving the strings out of the rows that
// were read for this call.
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
