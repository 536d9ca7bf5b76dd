// The send pass: every waiting row goes to the central server in batches of 100, sent
// concurrently by the pass's workers; a row is marked sent only after its batch was answered
// 200.
#include <atomic>
#include <utility>

#include "core/json_date.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "transmit/batch_workers.h"
#include "transmit/paged_batches.h"
#include "transmit/receipt_post.h"
#include "transmit/sent_marker.h"
#include "transmit/transmission.h"

namespace kvitra::transmit {

Status Transmission::SendReceipts() {
  // Held for the whole pass, so a second caller waits and then runs a pass of its own.
  MutexLock lock(send_mu_);
  RunningSince::Scope running(pass_running_, p_.clock.Now());
  PassTally tally;
  // The tally is filled by reference, so a pass that fails halfway still reports the batches it
  // had counted.
  Status done = SendPassLocked(tally);
  (!done ? passes_failed_ : tally.Complete() ? passes_ok_ : passes_incomplete_)++;
  // Taken only to store the outcome, so LastSendPass never waits for a running pass.
  MutexLock last(last_pass_mu_);
  last_pass_ = SendPassOutcome{p_.clock.Now(), std::nullopt, tally};
  if (!done) last_pass_->error = done.error().message;
  return done;
}

SendCounts Transmission::Counts() const {
  // Each counter is loaded on its own, so during a pass the numbers need not belong to the same
  // instant.
  return {passes_ok_.load(),        passes_incomplete_.load(), passes_failed_.load(),
          batches_accepted_.load(), batches_failed_.load(),    checks_answered_.load(),
          checks_failed_.load()};
}

std::optional<SendPassOutcome> Transmission::LastSendPass() const {
  MutexLock lock(last_pass_mu_);
  return last_pass_;
}

Status Transmission::SendPassLocked(PassTally& tally) {
  ConfigRecord& record = p_.config.GetConfig();
  if (record.With([](const Config& c) { return c.PosID == 0; })) {
    return Fail(std::string(kNotConfiguredMessage));
  }
  // Runs before the sending because WaitingRows also selects rows already sent: those confirmed
  // here are deleted and not sent once more. Failed checks show only in the tally and do not stop
  // the pass.
  CheckReceiptsLocked(tally);
  log::Debug("Sending data");
  auto db = p_.database.GetDatabase();
  if (!db) return Fail(db.error());
  // The cut-off is read once, after the check. Receipts created later wait for the next pass, so
  // new sales cannot keep this one going.
  if (auto sent = sendReceiptsProcessLocked(**db, WaitingRows(p_.clock.Now()), tally); !sent)
    return sent;

  // The date opens the lottery for 72 hours: it moves only when receipts got through.
  if (tally.Delivered()) {
    // Two batches accepted and one failed still move the date, although the pass counts as
    // incomplete; none accepted and one failed do not.
    const JsonDate now = JsonDate::FromTimePoint(p_.clock.Now());
    record.With([&](Config& c) { c.LastSentDate = now; });
    record.Write().IgnoreError();  // not reported: the date is written again by the next pass
  } else {
    log::Warning("The central server took no batch of this pass: {} failed", tally.batches_failed);
  }
  UpdateReferenceDataLocked();
  return {};
}

void Transmission::UpdateReferenceDataLocked() {
  ReferenceData& reference = p_.reference;
  // The tasks refer to the ReferenceData object and not to this Transmission, so they may go on
  // after the pass. UpdateProduct below runs on the pass's own thread, with the send lock held. A
  // failed update only warns and leaves the pass's result unchanged.
  p_.tasks.Start([&reference] {
    if (auto updated = reference.UpdateBankAccount(); !updated)
      log::Warning("Couldn't update bank accounts: {}", updated.error().message);
  });
  if (auto updated = reference.UpdateProduct(getPosConditionHex(p_.condition)); !updated)
    log::Warning("Couldn't update products: {}", updated.error().message);
  p_.tasks.Start([&reference] {
    if (auto updated = reference.UpdateDistrict(); !updated)
      log::Warning("Couldn't update district codes: {}", updated.error().message);
  });
}

Status Transmission::sendReceiptsProcessLocked(db::Database& db, const RowSelection& selection,
                                               PassTally& tally) {
  auto host = LookUpAddresses(settings_, "sending receipts");
  if (!host) return Fail(host.error());

  SentMarker marker(db);
  std::atomic<uint64_t> accepted{0}, failed{0};
  BatchWorkers workers(options_.concurrent_batches);
  auto submit = [&](std::vector<db::ReceiptEntity> batch) {
    // The rows are moved into the job because the parameter ends with this call. Everything else
    // is a reference to a local of the enclosing function, so that function must not return before
    // the workers are done.
    workers.Submit([this, batch = std::move(batch), &host, &marker, &accepted, &failed] {
      const bool taken = SendBatch(batch, *host, marker);
      (taken ? batches_accepted_ : batches_failed_)++;
      (taken ? accepted : failed)++;
    });
  };
  auto finish = [&] {
    workers.Wait();
    tally.batches_accepted += accepted.load();
    tally.batches_failed += failed.load();
  };

  auto read_page = [&](std::string_view after, std::size_t limit) {
    return db.Run([&](db::Session& s) { return ReadPage(s, selection, after, limit); });
  };
  // The return type is spelled out because the lambda would otherwise return a copy of each id.
  auto id_of = [](const db::ReceiptEntity& row) -> const std::string& { return row.Id; };
  Status walked = ForEachBatch(read_page, id_of, options_.page_rows, kBatchRows, submit);
  // Called even when the walk failed: batches already submitted still use the locals above and
  // belong in the tally.
  finish();
  return walked;
}

bool Transmission::SendBatch(const std::vector<db::ReceiptEntity>& batch, const HostAddresses& host,
                             SentMarker& marker) {
  log::Debug("Sending receipts count: {}", batch.size());

  JsonWriter w;
  w.BeginArray();
  for (const db::ReceiptEntity& row : batch) WriteJsonReceipt(w, row, host);
  w.EndArray();
  std::string body = w.Take();
  log::Debug("Json Data: {}", body);

  // Takes a new token for every batch. No deadline is given, so the request's timeout is left as
  // it is.
  auto post = PrepareReceiptPost(settings_, p_.tokens, p_.config, std::move(body),
                                 /*freshToken=*/true);
  if (!post) {
    log::Error("Error is occured before send receipts: {}", post.error().message);
    return false;
  }
  post->To(kReceiptPath);
  // With NoSend the settings, token and body are still prepared, but no request goes out; the rows
  // are then marked sent and the batch counts as accepted.
  if (!post->settings.General.NoSend) {
    auto response = p_.http.Do(post->request);
    if (!response) {
      log::Error("Error is occured after send receipts: {}", response.error().message);
      return false;
    }
    // Any other status, 201 or 204 included, is a failure: the rows keep their state and a later
    // pass selects them again.
    if (response->status != 200) {
      log::Error("Error is occured after send receipts: {}", StatusText(*response));
      return false;
    }
  }

  // Read after the answer and shared by the whole batch as its `sentdate`.
  AcceptedBatch accepted{{}, p_.clock.Now()};
  accepted.ids.reserve(batch.size());
  for (const db::ReceiptEntity& row : batch) accepted.ids.push_back(row.Id);
  // Blocks until the commit covering this batch is over, so waiting for the workers also waits for
  // the marking. Rows that could not be marked are only logged, and the batch still counts as
  // accepted.
  marker.Mark(std::move(accepted));
  log::Debug("Sent receipts count: {}", batch.size());
  return true;
}

}  // namespace kvitra::transmit
