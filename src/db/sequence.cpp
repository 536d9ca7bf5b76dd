#include "db/sequence.h"

#include <algorithm>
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
  auto values = NextSeqsWithMax(std::span(&id, 1), refreshType, max);
  if (!values) return Fail(values.error());
  return values->front();
}

Result<std::vector<uint64_t>> Sequences::NextSeqsWithMax(std::span<const std::string_view> ids,
                                                         int refreshType, uint64_t max) {
  if (ids.empty()) return std::vector<uint64_t>();
  MutexLock lock(sequence_mu_);
  auto db = databases_.GetDatabase();
  if (!db) return Fail(db.error());

  // The rows are read before the transaction: only this lock's holder writes them, and a
  // transaction that reads before it writes could be refused its write by the engine.
  struct Counter {
    SequenceEntity row;
    bool is_new = false;
  };
  std::vector<Counter> counters;  // one per counter named, in the order first named
  for (std::string_view id : ids) {
    if (std::none_of(counters.begin(), counters.end(),
                     [&](const Counter& c) { return c.row.Id == id; }))
      counters.push_back(Counter{.row = SequenceEntity{.Id = std::string(id)}, .is_new = true});
  }
  // Every counter in one read.
  std::vector<Value> names;
  for (const Counter& c : counters) names.emplace_back(c.row.Id);
  auto stored_rows = (*db)->Select<SequenceEntity>(Query(InList("\"id\"", std::move(names))));
  if (!stored_rows) return Fail(stored_rows.error());
  for (SequenceEntity& stored : *stored_rows) {
    for (Counter& c : counters) {
      if (c.row.Id != stored.Id) continue;
      c.row = std::move(stored);
      c.is_new = false;
      break;
    }
  }
  for (Counter& c : counters) {
    if (c.is_new)
      if (auto s = refreshSequence(refreshType, c.row, clock_); !s) return Fail(s.error());
  }

  std::vector<uint64_t> handed_out;
  handed_out.reserve(ids.size());
  for (std::string_view id : ids) {
    auto counter = std::find_if(counters.begin(), counters.end(),
                                [&](const Counter& c) { return c.row.Id == id; });
    SequenceEntity& row = counter->row;
    if (static_cast<int64_t>(row.RefreshTime) < UnixSeconds(clock_.Now())) {
      if (auto s = refreshSequence(refreshType, row, clock_); !s) return Fail(s.error());
    }
    if (max != 0 && row.Value > max) return Fail(std::string(kSequenceOutOfRange));
    handed_out.push_back(row.Value);
    ++row.Value;
    log::Debug("SEQ: {}", handed_out.back());
  }

  // All counters in one commit: one flush of the log for all the numbers of a receipt.
  Status stored = (*db)->Transaction([&](Session& s) -> Status {
    for (Counter& c : counters) {
      if (c.is_new) {
        if (auto inserted = s.Insert(c.row); !inserted) return inserted;
      } else if (auto updated = s.Update(c.row); !updated) {
        return Fail(updated.error());
      }
    }
    return {};
  });
  if (!stored) return Fail(stored.error());
  return handed_out;
}

}  // namespace kvitra::db
