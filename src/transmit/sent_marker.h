// Marks the rows of accepted batches sent. Each commit of a durable database waits for the
// disk; batches accepted while one commit is under way are committed together by the next,
// so marking keeps up with many batches in flight.
#pragma once

#include <vector>

#include "core/group_commit.h"
#include "db/database.h"
#include "transmit/receipt_rows.h"

namespace kvitra::transmit {

class SentMarker {
 public:
  explicit SentMarker(db::Database& db) : db_(db) {}
  SentMarker(const SentMarker&) = delete;
  SentMarker& operator=(const SentMarker&) = delete;

  // Returns once the batch's rows are marked. A row that cannot be marked is logged and left
  // as it was (it is sent again by the next pass); the other rows are marked all the same.
  void Mark(AcceptedBatch batch);

 private:
  void Commit(const std::vector<AcceptedBatch>& batches);

  db::Database& db_;
  GroupCommit<AcceptedBatch> batches_;  // a round is one Commit
};

}  // namespace kvitra::transmit
