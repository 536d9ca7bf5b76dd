#include "transmit/sent_marker.h"

#include "core/log.h"

namespace kvitra::transmit {

void SentMarker::Mark(AcceptedBatch batch) {
  MutexLock lock(mu_);
  pending_.push_back(std::move(batch));
  const uint64_t ticket = ++queued_;
  while (done_ < ticket) {
    if (committing_) {
      done_cv_.Wait(mu_);
      continue;
    }
    committing_ = true;
    std::vector<AcceptedBatch> work;
    work.swap(pending_);
    const uint64_t last = queued_;
    lock.Unlock();
    Commit(work);
    lock.Lock();
    done_ = last;
    committing_ = false;
    done_cv_.NotifyAll();
  }
}

void SentMarker::Commit(const std::vector<AcceptedBatch>& batches) {
  auto together = db_.Transaction([&](db::Session& s) { return MarkBatchesSent(s, batches); });
  if (together) return;
  // Some engines abort a whole transaction at its first failed statement: mark row by row, so
  // that one row that cannot be marked keeps no other row pending.
  for (const AcceptedBatch& batch : batches) {
    for (const std::string& id : batch.ids) {
      auto marked = db_.Run([&](db::Session& s) { return MarkRowSent(s, id, batch.time); });
      if (!marked) log::Error("Error is occured after send receipts: {}", marked.error().message);
    }
  }
}

}  // namespace kvitra::transmit
