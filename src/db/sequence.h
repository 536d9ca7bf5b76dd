// Named daily counters in the table seq: consecutive numbers that start again from 0 at the
// first call after local midnight.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "db/database.h"
#include "db/entities.h"

namespace kvitra::db {

inline constexpr std::string_view kSequenceOutOfRange = "sequence value out of range";
inline constexpr std::string_view kInvalidRefreshType = "invalid refresh type";

// Resets the row in memory for a new period (type 0: the next local midnight). Not written.
Status refreshSequence(int refreshType, SequenceEntity& row, const Clock& clock);

// The counters, with the sequence lock that makes read, check, increment and store one step.
class Sequences {
 public:
  Sequences(DatabaseHolder& databases, const Clock& clock) : databases_(databases), clock_(clock) {}

  // The next number of counter `id`; max 0 means no maximum.
  Result<uint64_t> NextSeqWithMax(std::string_view id, int refreshType, uint64_t max)
      EXCLUDES(sequence_mu_);
  // The next number of each counter named, in order (a counter named twice gives two
  // consecutive numbers), stored in one commit: all or none.
  Result<std::vector<uint64_t>> NextSeqsWithMax(std::span<const std::string_view> ids,
                                                int refreshType, uint64_t max)
      EXCLUDES(sequence_mu_);

 private:
  DatabaseHolder& databases_;
  const Clock& clock_;
  Mutex sequence_mu_;  // the sequence lock
};

}  // namespace kvitra::db
