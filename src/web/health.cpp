#include "web/health.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/json_writer.h"
#include "core/version.h"

namespace kvitra::web {
namespace {

std::string Time(TimePoint t) { return FormatRfc3339(ToLocal(t)); }

// Truncates toward zero: 59.9 seconds count as 59.
int64_t Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Why a sale fails now or is about to (the till should stop selling), in the order an operator
// should look at them.
std::vector<std::string> ReasonsOf(const HealthReport& r) {
  std::vector<std::string> reasons;
  // Not readable is not "not registered": the terminal may well be. The text names the cause.
  if (r.config_error) {
    reasons.push_back(*r.config_error);
  } else if (r.pos_id == 0) {
    reasons.push_back("the terminal is not registered");
  }
  if (r.database_error) reasons.push_back("the database does not answer: " + *r.database_error);
  if (r.writes_stopped) reasons.push_back("the database takes no writes: " + *r.writes_stopped);
  if (r.last_write_failure)
    reasons.push_back("the last write to the database failed: " + *r.last_write_failure);
  if (r.work_dir_space &&
      r.work_dir_space->free_bytes < LowDiskSpaceThreshold(r.work_dir_space->total_bytes)) {
    reasons.push_back(fmt::format(
        "only {} KiB are free in the working folder; receipts cannot be stored once it is full",
        r.work_dir_space->free_bytes >> 10));
  }
  if (r.working_key_error)
    reasons.push_back("the working key cannot be opened: " + *r.working_key_error);
  if (r.pos_id == 0) return reasons;
  if (r.lottery_numbers_left <= 0) reasons.push_back("no lottery numbers are left");
  if (!r.lottery_refused_from) {
    reasons.push_back(
        "lottery numbers are refused: nothing was delivered to the central server yet");
  } else if (*r.lottery_refused_from <= r.now) {
    reasons.push_back(
        "lottery numbers are refused: nothing was delivered to the central server "
        "since " +
        Time(*r.last_delivery));
  } else if (*r.lottery_refused_from - r.now < kLotteryRefusalWarning) {
    reasons.push_back("lottery numbers will be refused from " + Time(*r.lottery_refused_from) +
                      " unless receipts are delivered to the central server before");
  }
  return reasons;
}

// What needs an operator while sales go on.
std::vector<std::string> AttentionOf(const HealthReport& r) {
  std::vector<std::string> reasons;
  if (r.pos_id == 0) return reasons;
  if (r.lottery_numbers_left > 0 && r.lottery_numbers_left < kLotteryNumbersLow)
    reasons.push_back(fmt::format("only {} lottery numbers are left", r.lottery_numbers_left));
  if (r.rows.oldest_pending && r.now - *r.rows.oldest_pending > kPendingTooOld) {
    reasons.push_back(fmt::format("the oldest unsent receipt waits since {} ({} hours)",
                                  Time(*r.rows.oldest_pending),
                                  Seconds(r.now - *r.rows.oldest_pending) / 3600));
  }
  auto running = [&](const std::optional<TimePoint>& since, std::string_view what) {
    if (since && r.now - *since > kRunningTooLong)
      reasons.push_back(
          fmt::format("{} has been running for {} seconds", what, Seconds(r.now - *since)));
  };
  running(r.send_pass_running_since, "a send pass");
  running(r.refresh_running_since, "a configuration refresh");
  if (r.rows.rejected > 0)
    reasons.push_back(
        fmt::format("{} receipts were rejected by the central server and wait for "
                    "an operator",
                    r.rows.rejected));
  return reasons;
}

// "OK" when every request of the pass was answered; otherwise what went wrong.
std::string PassOutcome(const transmit::SendPassOutcome& pass) {
  if (pass.error) return *pass.error;
  const transmit::PassTally& t = pass.tally;
  std::vector<std::string> failed;
  if (t.batches_failed > 0)
    failed.push_back(
        fmt::format("{} of {} batches", t.batches_failed, t.batches_failed + t.batches_accepted));
  if (t.checks_failed > 0)
    failed.push_back(fmt::format("{} of {} confirmation checks", t.checks_failed,
                                 t.checks_failed + t.checks_answered));
  if (failed.empty()) return "OK";
  return fmt::format("{} failed", fmt::join(failed, " and "));
}

}  // namespace

uint64_t LowDiskSpaceThreshold(uint64_t total_bytes) {
  return std::min(kLowDiskSpaceBytes, total_bytes / 20);
}

HealthReport CheckHealth(AppState& state) {
  HealthReport r;
  r.now = state.clock.Now();
  r.uptime = std::chrono::duration_cast<std::chrono::seconds>(r.now - state.started_at);
  const Config config = state.config.GetConfig().Get();
  r.pos_id = config.PosID;
  // The zero date lies before what a TimePoint holds.
  if (!config.LastSentDate.IsZero()) {
    r.last_delivery = TimePoint(config.LastSentDate.Seconds());
    r.lottery_refused_from = TimePoint(LotteryRefusalTime(config.LastSentDate));
  }
  r.lottery_numbers_left = state.lottery.CountLotteries();
  r.last_send_pass = state.transmit.LastSendPass();
  r.send_pass_running_since = state.transmit.PassRunningSince();
  r.refresh_running_since = state.setup.RefreshRunningSince();

  if (Status loaded = state.config.Loaded(); !loaded) r.config_error = loaded.error().message;
  auto db = state.database.GetDatabase();
  if (!db) {
    r.database_error = db.error().message;
  } else {
    if (auto rows = transmit::CountRowStates(**db); !rows)
      r.database_error = rows.error().message;
    else
      r.rows = *rows;
    if (auto stopped = (*db)->WritesStopped()) r.writes_stopped = stopped->message;
    if (auto failed = (*db)->LastWriteFailure()) r.last_write_failure = failed->message;
  }
  if (auto settings = state.settings.GetSettings()) {
    const std::string& dir = settings->General.WorkDir;
    if (auto space = SpaceAt(dir.empty() ? "." : dir)) r.work_dir_space = *space;
  }
  if (r.pos_id != 0) {
    if (auto key = state.keys.getWorkingKey(); !key) r.working_key_error = key.error().message;
  }
  r.reasons = ReasonsOf(r);
  r.attention = AttentionOf(r);
  return r;
}

void WriteHealth(JsonWriter& w, const HealthReport& r) {
  w.BeginObject();
  w.Key("status").String(r.reasons.empty() ? "UP" : "DOWN");
  w.Key("version").String(kVersion);
  w.Key("uptimeSeconds").Int(r.uptime.count());
  w.Key("registered").Bool(r.pos_id != 0);
  w.Key("posId").Int(r.pos_id);
  const bool db_failing =
      r.database_error || r.config_error || r.writes_stopped || r.last_write_failure;
  w.Key("database").String(db_failing ? "FAILING" : "OK");
  w.Key("workingKey").String(r.pos_id == 0 ? "NONE" : r.working_key_error ? "FAILING" : "OK");
  w.Key("receipts").BeginObject();
  w.Key("pending").Int(static_cast<int64_t>(r.rows.pending));
  w.Key("awaitingConfirmation").Int(static_cast<int64_t>(r.rows.awaiting_confirmation));
  w.Key("rejected").Int(static_cast<int64_t>(r.rows.rejected));
  w.Key("oldestPendingAgeSeconds");
  if (r.rows.oldest_pending)
    w.Int(Seconds(r.now - *r.rows.oldest_pending));
  else
    w.Null();
  w.EndObject();
  w.Key("lastSendPass");
  if (r.last_send_pass) {
    const transmit::PassTally& t = r.last_send_pass->tally;
    w.BeginObject().Key("time").String(Time(r.last_send_pass->time));
    w.Key("outcome").String(PassOutcome(*r.last_send_pass));
    w.Key("batchesAccepted").Int(static_cast<int64_t>(t.batches_accepted));
    w.Key("batchesFailed").Int(static_cast<int64_t>(t.batches_failed));
    w.Key("checksAnswered").Int(static_cast<int64_t>(t.checks_answered));
    w.Key("checksFailed").Int(static_cast<int64_t>(t.checks_failed));
    w.EndObject();
  } else {
    w.Null();
  }
  auto running_seconds = [&](std::string_view key, const std::optional<TimePoint>& since) {
    w.Key(key);
    if (since)
      w.Int(Seconds(r.now - *since));
    else
      w.Null();
  };
  running_seconds("sendPassRunningSeconds", r.send_pass_running_since);
  running_seconds("refreshRunningSeconds", r.refresh_running_since);
  w.Key("lastDelivery");
  if (r.last_delivery)
    w.String(Time(*r.last_delivery));
  else
    w.Null();
  w.Key("lotteryNumbersLeft").Int(r.lottery_numbers_left);
  w.Key("lotteryRefusedFrom");
  if (r.lottery_refused_from)
    w.String(Time(*r.lottery_refused_from));
  else
    w.Null();
  w.Key("reasons").BeginArray();
  for (const std::string& reason : r.reasons) w.String(reason);
  w.EndArray();
  w.Key("attention").BeginArray();
  for (const std::string& reason : r.attention) w.String(reason);
  w.EndArray();
  w.EndObject();
}

Handler HandleHealth(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    const HealthReport report = CheckHealth(state);
    return ctx.Json(report.reasons.empty() ? 200 : 503,
                    [&](JsonWriter& w) { WriteHealth(w, report); });
  };
}

}  // namespace kvitra::web
