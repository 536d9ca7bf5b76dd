// The operator's view of the service: GET /rest/health. Cheap enough to be polled every few
// seconds: the row counts are read over an index, everything else is in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/platform.h"
#include "transmit/receipt_rows.h"
#include "transmit/transmission.h"
#include "web/app_state.h"
#include "web/request_context.h"

namespace kvitra {
class JsonWriter;
}

namespace kvitra::web {

// Below this many lottery numbers left, the pool is about to run dry.
inline constexpr int64_t kLotteryNumbersLow = 1000;
// Closer than this to the end of the delivery window, lottery numbers are about to be refused.
inline constexpr std::chrono::hours kLotteryRefusalWarning{24};
// A pending row older than this has missed many hourly send passes.
inline constexpr std::chrono::hours kPendingTooOld{24};
// A send pass or configuration refresh running longer than this is held up by a peer.
inline constexpr std::chrono::minutes kRunningTooLong{1};
// Below this much free space in the working folder (or 5 % of its file system, when that is
// less) the service is about to stop storing receipts: thousands of receipts' worth before the
// disk is full.
inline constexpr uint64_t kLowDiskSpaceBytes = uint64_t{64} << 20;
uint64_t LowDiskSpaceThreshold(uint64_t total_bytes);

struct HealthReport {
  TimePoint now;
  std::chrono::seconds uptime{0};
  int64_t pos_id = 0;  // 0: not registered
  std::optional<std::string> database_error;
  std::optional<std::string> config_error;  // the stored configuration cannot be read
  std::optional<std::string> writes_stopped;
  std::optional<std::string> last_write_failure;
  std::optional<DiskSpace> work_dir_space;
  std::optional<std::string> working_key_error;
  transmit::RowStateCounts rows;  // zero when the database fails
  std::optional<transmit::SendPassOutcome> last_send_pass;
  // Since when the send pass and the configuration refresh under way run; nullopt when idle.
  std::optional<TimePoint> send_pass_running_since;
  std::optional<TimePoint> refresh_running_since;
  std::optional<TimePoint> last_delivery;  // the last pass that reached the central server
  int64_t lottery_numbers_left = 0;
  // From when lottery numbers are refused; nullopt when nothing was ever delivered.
  std::optional<TimePoint> lottery_refused_from;
  // Plain-language reasons why a sale fails now or is about to; none when sales go.
  std::vector<std::string> reasons;
  // What needs an operator but stops no sale (rejected receipts, an old backlog, few lottery
  // numbers left, a pass held up by a peer).
  std::vector<std::string> attention;
};

HealthReport CheckHealth(AppState& state);

// status "UP" or "DOWN", then the report's facts, its reasons and what needs attention.
void WriteHealth(JsonWriter& w, const HealthReport& report);

// GET /rest/health: the report, 200 when it gives no reason (whatever needs attention) and 503
// otherwise, so a till can gate its sales on the status.
Handler HandleHealth(AppState& state);

}  // namespace kvitra::web
