// Safe retries of a posted sale. A post that carries an Idempotency-Key keeps its answer beside
// the receipt row, in the same transaction; the same post again gets that answer back instead
// of a new sale. Posts with one key are processed one at a time: the second waits for the first.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "crypto/key_holder.h"
#include "db/database.h"

namespace kvitra::receipt {

inline constexpr std::string_view kRetryKeyHeader = "Idempotency-Key";
inline constexpr size_t kRetryKeyMaxSize = 64;
// How long a kept answer can be asked for again.
inline constexpr std::chrono::hours kRetryKeyLifetime{24 * 7};

inline constexpr std::string_view kRetryKeyInvalidMessage =
    "Idempotency-Key must be 1 to 64 printable ASCII characters";
inline constexpr std::string_view kRetryKeyReusedMessage =
    "Idempotency-Key was already used for a different receipt";

// 1 to 64 characters from space to tilde; kInvalidInput otherwise.
Status CheckRetryKey(std::string_view key);

class RetryKeys {
 public:
  struct Deps {
    const Clock& clock;
    db::DatabaseHolder& database;
    KeyHolder& keys;  // the kept answer is sealed as a stored receipt is
  };

  explicit RetryKeys(Deps deps) : d_(deps) {}
  RetryKeys(const RetryKeys&) = delete;
  RetryKeys& operator=(const RetryKeys&) = delete;

  // Held for the whole processing of one post with `key`; a second holder of the same key
  // waits in its constructor until the first one is gone.
  class Hold {
   public:
    Hold(RetryKeys& owner, std::string key);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    RetryKeys& owner_;
    std::string key_;
  };

  // The answer kept for `key` within its lifetime; nullopt when there is none. A kept answer
  // of a different request body fails with kRetryKeyReusedMessage (kInvalidInput).
  Result<std::optional<std::string>> Find(std::string_view key, std::string_view request_hash);

  // Keeps `answer` for `key` inside the caller's transaction (the one that stores the receipt).
  Status Keep(db::Session& s, std::string_view key, std::string_view request_hash,
              std::string_view receipt_id, std::string_view answer);
  // Replaces the kept answer once the answer changed after storing (the immediate send).
  Status Replace(std::string_view key, std::string_view answer);

  // Deletes the keys past their lifetime, at most once an hour.
  void ForgetExpired() EXCLUDES(mu_);

 private:
  Deps d_;
  Mutex mu_;
  CondVar released_;
  std::set<std::string, std::less<>> in_flight_ GUARDED_BY(mu_);
  std::optional<TimePoint> last_forget_ GUARDED_BY(mu_);
};

// The hash a kept answer is matched with: SHA-256 of the request body, in hex.
std::string RetryRequestHash(std::string_view body);

}  // namespace kvitra::receipt
