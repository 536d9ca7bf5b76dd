// Named daily counters in the table seq: consecutive numbers that start again from 0 at the
// first call after local midnight.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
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
Status refreshSequence(int refresh_type, SequenceEntity& row, const Clock& clock);

// The counters, with the sequence lock that makes read, check and increment one step. The
// counters are kept in memory once read: this process is their only writer. A number is drawn
// in memory and its counter stored later, in the transaction that stores what the number was
// drawn for, so that both reach the disk in one commit; a number is never shown to anyone
// before its counter is stored.
class Sequences {
 public:
  Sequences(DatabaseHolder& databases, const Clock& clock) : databases_(databases), clock_(clock) {}

  // The next number of counter `id`, stored before it is given; max 0 means no maximum.
  Result<uint64_t> NextSeqWithMax(std::string_view id, int refresh_type, uint64_t max)
      EXCLUDES(sequence_mu_, load_mu_);
  // The next number of each counter named, in order (a counter named twice gives two
  // consecutive numbers), stored in one commit before they are given: all or none.
  Result<std::vector<uint64_t>> NextSeqsWithMax(std::span<const std::string_view> ids,
                                                int refresh_type, uint64_t max)
      EXCLUDES(sequence_mu_, load_mu_);

  // As NextSeqsWithMax, but only in memory: the caller stores the counters (StoreCounters)
  // before the numbers leave the process. A counter not met before is read first, and created
  // on disk at 0 when it has no row.
  Result<std::vector<uint64_t>> DrawSeqsWithMax(std::span<const std::string_view> ids,
                                                int refresh_type, uint64_t max)
      EXCLUDES(sequence_mu_, load_mu_);
  // Writes the present values of the counters named in the session's transaction. Their rows
  // are locked before the values are read, so that of two such transactions the later commit
  // always holds the later values and no counter goes back on disk.
  Status StoreCounters(Session& s, std::span<const std::string_view> ids) EXCLUDES(sequence_mu_);
  // StoreCounters in a commit of its own.
  Status StoreCountersNow(std::span<const std::string_view> ids) EXCLUDES(sequence_mu_);

 private:
  // Reads into memory the counters named that are not there yet, creating missing rows.
  Status LoadCounters(std::span<const std::string_view> ids, int refresh_type)
      EXCLUDES(sequence_mu_, load_mu_);

  DatabaseHolder& databases_;
  const Clock& clock_;
  // Serialises the first reads of counters, so a row is created once. Held while the database
  // is used, so never taken by one who holds a connection.
  Mutex load_mu_ ACQUIRED_BEFORE(sequence_mu_);
  // The sequence lock: never held while waiting for a connection, since a transaction that
  // holds one takes it to read the values it stores.
  Mutex sequence_mu_;
  std::map<std::string, SequenceEntity, std::less<>> counters_ GUARDED_BY(sequence_mu_);
};

}  // namespace kvitra::db
