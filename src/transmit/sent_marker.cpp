#include "transmit/sent_marker.h"

#include "core/log.h"

namespace kvitra::transmit {

void SentMarker::Mark(AcceptedBatch batch) {
  const uint64_t ticket = batches_.HandIn(std::move(batch));
  auto commit = [this](std::vector<AcceptedBatch> batches) -> Status {
    Commit(batches);
    return {};  // rows it could not mark are logged and sent again by the next pass
  };
  batches_.WaitCovered(ticket, commit).IgnoreError();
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
