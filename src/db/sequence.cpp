/*
 * Numbers are drawn from counters kept in memory and written back to their rows in a separate
 * pass. A draw first loads the counters it lacks, then advances copies under sequence_mu_ and puts
 * them back in one step; storing locks the rows, copies the present values and updates from the
 * copies. The two Next calls chain both passes, while a caller of DrawSeqsWithMax runs
 * StoreCounters in its own transaction. load_mu_ is taken before sequence_mu_, which is released
 * here before each use of the database.
 */
#include "db/sequence.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "core/log.h"

namespace kvitra::db {
namespace {

// Rounds down, also for times before 1970: duration_cast cuts towards zero, so a negative time
// with a fraction of a second needs one second less. A time of -0.5 s is cut to 0 and gives -1,
// while exactly -2 s stays -2.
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
  // mktime carries an overflowing day into the next month: from 15:30:10 on 31 January, day 32
  // becomes 1 February at 15:30:10, and the return line takes off 55810 s.
  tm.tm_mday += 1;
  // Tomorrow may differ from today in summer time, so mktime has to work the flag out anew.
  tm.tm_isdst = -1;
  const std::time_t next = std::mktime(&tm);
  std::tm at{};
  localtime_r(&next, &at);
  return int64_t(next) - (at.tm_hour * 3600 + at.tm_min * 60 + at.tm_sec);
}

}  // namespace

Status refreshSequence(int refresh_type, SequenceEntity& row, const Clock& clock) {
  if (refresh_type != 0) return Fail(std::string(kInvalidRefreshType));
  row.Value = 0;
  row.RefreshTime = static_cast<uint64_t>(NextLocalMidnight(clock.Now()));
  return {};
}

Result<uint64_t> Sequences::NextSeqWithMax(std::string_view id, int refresh_type, uint64_t max) {
  auto values = NextSeqsWithMax(std::span(&id, 1), refresh_type, max);
  if (!values) return Fail(values.error());
  return values->front();
}

Result<std::vector<uint64_t>> Sequences::NextSeqsWithMax(std::span<const std::string_view> ids,
                                                         int refresh_type, uint64_t max) {
  auto values = DrawSeqsWithMax(ids, refresh_type, max);
  if (!values) return values;
  // If storing fails, the counters in memory have already moved on: the numbers are withheld, and
  // the next draws go on after them.
  if (Status stored = StoreCountersNow(ids); !stored) return Fail(stored.error());
  return values;
}

Status Sequences::LoadCounters(std::span<const std::string_view> ids, int refresh_type) {
  MutexLock load(load_mu_);
  std::vector<std::string_view> missing;
  {
    MutexLock lock(sequence_mu_);
    for (std::string_view id : ids) {
      // An id named twice is noted once, or two rows would be inserted for it.
      if (!counters_.contains(id) && std::find(missing.begin(), missing.end(), id) == missing.end())
        missing.push_back(id);
    }
  }
  if (missing.empty()) return {};
  auto db = databases_.GetDatabase();
  if (!db) return Fail(db.error());
  auto stored = (*db)->Select<SequenceEntity>(
      Query(InList("\"id\"", std::vector<Value>(missing.begin(), missing.end()))));
  if (!stored) return Fail(stored.error());
  // A counter without a row gets one now, in a commit of its own: later commits only update
  // rows, which they can lock.
  std::vector<SequenceEntity> created;
  for (std::string_view id : missing) {
    if (std::any_of(stored->begin(), stored->end(), [&](const auto& r) { return r.Id == id; }))
      continue;
    SequenceEntity row{.Id = std::string(id)};
    if (Status s = refreshSequence(refresh_type, row, clock_); !s) return s;
    created.push_back(std::move(row));
  }
  if (!created.empty()) {
    Status inserted = (*db)->Transaction([&](Session& s) -> Status {
      for (SequenceEntity& row : created)
        if (Status one = s.Insert(row); !one) return one;
      return {};
    });
    if (!inserted) return inserted;
  }
  // Memory is filled only after the insert has succeeded, so a failed load adds no counter and the
  // next call looks for the rows again.
  MutexLock lock(sequence_mu_);
  for (SequenceEntity& row : *stored) counters_.try_emplace(row.Id, std::move(row));
  for (SequenceEntity& row : created) counters_.try_emplace(row.Id, std::move(row));
  return {};
}

Result<std::vector<uint64_t>> Sequences::DrawSeqsWithMax(std::span<const std::string_view> ids,
                                                         int refresh_type, uint64_t max) {
  if (ids.empty()) return std::vector<uint64_t>();
  if (Status loaded = LoadCounters(ids, refresh_type); !loaded) return Fail(loaded.error());
  MutexLock lock(sequence_mu_);
  // Drawn on copies and kept only when every counter could give its number: all or none.
  std::map<std::string_view, SequenceEntity> drawn;
  std::vector<uint64_t> handed_out;
  handed_out.reserve(ids.size());
  for (std::string_view id : ids) {
    auto [at, first] = drawn.try_emplace(id);
    SequenceEntity& row = at->second;
    // A repeated id goes on from its own copy; fetching the counter again would give the same
    // number twice.
    if (first) row = counters_.find(id)->second;
    if (static_cast<int64_t>(row.RefreshTime) < UnixSeconds(clock_.Now())) {
      if (auto s = refreshSequence(refresh_type, row, clock_); !s) return Fail(s.error());
    }
    // The check comes before the increment, so max itself is still handed out. With Value 5, max 5
    // and one id named twice, the first draw gives 5, the second sees 6 and fails, and the counter
    // in memory stays at 5.
    if (max != 0 && row.Value > max) return Fail(std::string(kSequenceOutOfRange));
    handed_out.push_back(row.Value);
    ++row.Value;
    log::Debug("SEQ: {}", handed_out.back());
  }
  for (auto& [id, row] : drawn) counters_.find(id)->second = std::move(row);
  return handed_out;
}

Status Sequences::StoreCounters(Session& s, std::span<const std::string_view> ids) {
  // In the order of their names, so that two transactions lock shared rows in the same order.
  std::vector<std::string_view> names(ids.begin(), ids.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return {};
  Query shared(InList("\"id\"", std::vector<Value>(names.begin(), names.end())));
  shared.order_by = "\"id\" ASC";
  if (Status locked = s.LockRows<SequenceEntity>(std::move(shared)); !locked) return locked;
  std::vector<SequenceEntity> rows;
  {
    MutexLock lock(sequence_mu_);
    for (std::string_view id : names) {
      auto counter = counters_.find(id);
      if (counter == counters_.end()) return Fail(fmt::format("counter {} was never drawn", id));
      rows.push_back(counter->second);
    }
  }
  for (const SequenceEntity& row : rows)
    if (auto updated = s.Update(row); !updated) return Fail(updated.error());
  return {};
}

Status Sequences::StoreCountersNow(std::span<const std::string_view> ids) {
  auto db = databases_.GetDatabase();
  if (!db) return Fail(db.error());
  return (*db)->Transaction([&](Session& s) { return StoreCounters(s, ids); });
}

}  // namespace kvitra::db
