#include "web/health.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/json_writer.h"
#include "core/version.h"

namespace kvitra::web {
namespace {

std::string Time(TimePoint t) { return FormatRfc3339(ToLocal(t)); }

int64_t Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Why a sale fails now or is about to (the till should stop selling), in the order an operator
// should look at them.
std::vector<std::string> ReasonsOf(const HealthReport& r) {
  std::vector<std::string> reasons;
  // Not readable is not "not registered": the terminal may well be. The text names the cause.
  if (r.configError) {
    reasons.push_back(*r.configError);
  } else if (r.posId == 0) {
    reasons.push_back("the terminal is not registered");
  }
  if (r.databaseError) reasons.push_back("the database does not answer: " + *r.databaseError);
  if (r.writesStopped) reasons.push_back("the database takes no writes: " + *r.writesStopped);
  if (r.lastWriteFailure)
    reasons.push_back("the last write to the database failed: " + *r.lastWriteFailure);
  if (r.workDirSpace &&
      r.workDirSpace->free_bytes < LowDiskSpaceThreshold(r.workDirSpace->total_bytes)) {
    reasons.push_back(fmt::format(
        "only {} KiB are free in the working folder; receipts cannot be stored once it is full",
        r.workDirSpace->free_bytes >> 10));
  }
  if (r.workingKeyError)
    reasons.push_back("the working key cannot be opened: " + *r.workingKeyError);
  if (r.posId == 0) return reasons;
  if (r.lotteryNumbersLeft <= 0) reasons.push_back("no lottery numbers are left");
  if (!r.lotteryRefusedFrom) {
    reasons.push_back(
        "lottery numbers are refused: nothing was delivered to the central server yet");
  } else if (*r.lotteryRefusedFrom <= r.now) {
    reasons.push_back(
        "lottery numbers are refused: nothing was delivered to the central server "
        "since " +
        Time(*r.lastDelivery));
  } else if (*r.lotteryRefusedFrom - r.now < kLotteryRefusalWarning) {
    reasons.push_back("lottery numbers will be refused from " + Time(*r.lotteryRefusedFrom) +
                      " unless receipts are delivered to the central server before");
  }
  return reasons;
}

// What needs an operator while sales go on.
std::vector<std::string> AttentionOf(const HealthReport& r) {
  std::vector<std::string> reasons;
  if (r.posId == 0) return reasons;
  if (r.lotteryNumbersLeft > 0 && r.lotteryNumbersLeft < kLotteryNumbersLow)
    reasons.push_back(fmt::format("only {} lottery numbers are left", r.lotteryNumbersLeft));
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
  running(r.sendPassRunningSince, "a send pass");
  running(r.refreshRunningSince, "a configuration refresh");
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
  r.uptime = std::chrono::duration_cast<std::chrono::seconds>(r.now - state.startedAt);
  const Config config = state.config.GetConfig().Get();
  r.posId = config.PosID;
  // The zero date lies before what a TimePoint holds.
  if (!config.LastSentDate.IsZero()) {
    r.lastDelivery = TimePoint(config.LastSentDate.Seconds());
    r.lotteryRefusedFrom = TimePoint(LotteryRefusalTime(config.LastSentDate));
  }
  r.lotteryNumbersLeft = state.lottery.CountLotteries();
  r.lastSendPass = state.transmit.LastSendPass();
  r.sendPassRunningSince = state.transmit.PassRunningSince();
  r.refreshRunningSince = state.setup.RefreshRunningSince();

  if (Status loaded = state.config.Loaded(); !loaded) r.configError = loaded.error().message;
  auto db = state.database.GetDatabase();
  if (!db) {
    r.databaseError = db.error().message;
  } else {
    if (auto rows = transmit::CountRowStates(**db); !rows)
      r.databaseError = rows.error().message;
    else
      r.rows = *rows;
    if (auto stopped = (*db)->WritesStopped()) r.writesStopped = stopped->message;
    if (auto failed = (*db)->LastWriteFailure()) r.lastWriteFailure = failed->message;
  }
  if (auto settings = state.settings.GetSettings()) {
    const std::string& dir = settings->General.WorkDir;
    if (auto space = SpaceAt(dir.empty() ? "." : dir)) r.workDirSpace = *space;
  }
  if (r.posId != 0) {
    if (auto key = state.keys.getWorkingKey(); !key) r.workingKeyError = key.error().message;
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
  w.Key("registered").Bool(r.posId != 0);
  w.Key("posId").Int(r.posId);
  const bool db_failing = r.databaseError || r.configError || r.writesStopped || r.lastWriteFailure;
  w.Key("database").String(db_failing ? "FAILING" : "OK");
  w.Key("workingKey").String(r.posId == 0 ? "NONE" : r.workingKeyError ? "FAILING" : "OK");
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
  if (r.lastSendPass) {
    const transmit::PassTally& t = r.lastSendPass->tally;
    w.BeginObject().Key("time").String(Time(r.lastSendPass->time));
    w.Key("outcome").String(PassOutcome(*r.lastSendPass));
    w.Key("batchesAccepted").Int(static_cast<int64_t>(t.batches_accepted));
    w.Key("batchesFailed").Int(static_cast<int64_t>(t.batches_failed));
    w.Key("checksAnswered").Int(static_cast<int64_t>(t.checks_answered));
    w.Key("checksFailed").Int(static_cast<int64_t>(t.checks_failed));
    w.EndObject();
  } else {
    w.Null();
  }
  auto runningSeconds = [&](std::string_view key, const std::optional<TimePoint>& since) {
    w.Key(key);
    if (since)
      w.Int(Seconds(r.now - *since));
    else
      w.Null();
  };
  runningSeconds("sendPassRunningSeconds", r.sendPassRunningSince);
  runningSeconds("refreshRunningSeconds", r.refreshRunningSince);
  w.Key("lastDelivery");
  if (r.lastDelivery)
    w.String(Time(*r.lastDelivery));
  else
    w.Null();
  w.Key("lotteryNumbersLeft").Int(r.lotteryNumbersLeft);
  w.Key("lotteryRefusedFrom");
  if (r.lotteryRefusedFrom)
    w.String(Time(*r.lotteryRefusedFrom));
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

Handler handleHealth(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    const HealthReport report = CheckHealth(state);
    return ctx.Json(report.reasons.empty() ? 200 : 503,
                    [&](JsonWriter& w) { WriteHealth(w, report); });
  };
}

}  // namespace kvitra::web
