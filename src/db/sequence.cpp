#include "db/sequence.h"

#include <ctime>

#include "core/log.h"

namespace kvitra::db {
namespace {

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         (t.time_since_epoch() < TimePoint::duration::zero() &&
                  t.time_since_epoch() % std::chrono::seconds(1) != TimePoint::duration::zero()
              ? 1
              : 0);
}

// 00:00:00 local time at the start of the day after `now`: one calendar day later, less that
// moment's own hours, minutes and seconds.
int64_t NextLocalMidnight(TimePoint now) {
  const std::time_t secs = UnixSeconds(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  const std::time_t next = std::mktime(&tm);
  std::tm at{};
  localtime_r(&next, &at);
  return int64_t(next) - (at.tm_hour * 3600 + at.tm_min * 60 + at.tm_sec);
}

}  // namespace

Status refreshSequence(int refreshType, SequenceEntity& row, const Clock& clock) {
  if (refreshType != 0) return Fail(std::string(kInvalidRefreshType));
  row.Value = 0;
  row.RefreshTime = static_cast<uint64_t>(NextLocalMidnight(clock.Now()));
  return {};
}

Result<uint64_t> Sequences::NextSeqWithMax(std::string_view id, int refreshType, uint64_t max) {
  MutexLock lock(sequence_mu_);
  auto db = databases_.GetDatabase();
  if (!db) return Fail(db.error());

  auto found = (*db)->First<SequenceEntity>(Query("\"id\" = ?", {std::string(id)}));
  SequenceEntity row;
  bool is_new = false;
  if (found) {
    row = *found;
  } else if (found.error().kind == ErrorKind::kNotFound) {
    is_new = true;
    row.Id = std::string(id);
    if (auto s = refreshSequence(refreshType, row, clock_); !s) return Fail(s.error());
  } else {
    return Fail(found.error());
  }

  if (static_cast<int64_t>(row.RefreshTime) < UnixSeconds(clock_.Now())) {
    if (auto s = refreshSequence(refreshType, row, clock_); !s) return Fail(s.error());
  }
  if (max != 0 && row.Value > max) return Fail(std::string(kSequenceOutOfRange));

  const uint64_t handed_out = row.Value;
  row.Value = handed_out + 1;
  if (is_new) {
    if (auto s = (*db)->Insert(row); !s) return Fail(s.error());
  } else {
    auto updated = (*db)->Update(row);
    if (!updated) return Fail(updated.error());
  }
  log::Debug("SEQ: {}", handed_out);
  return handed_out;
}

}  // namespace kvitra::db
