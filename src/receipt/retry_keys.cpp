/*
 * Lets a repeated post with the same key receive its first answer again. A Hold makes posts with
 * one key take turns within the process; under it, Find looks for a kept answer and Keep stores a
 * new one, sealed, in the caller's transaction. Replace updates a kept answer, and ForgetExpired
 * deletes old rows. The mutex guards the keys in flight and the time of the last deletion, not the
 * database work.
 */
#include "receipt/retry_keys.h"

#include "core/log.h"
#include "crypto/digest.h"
#include "db/entities.h"
#include "receipt/stored_data.h"

namespace kvitra::receipt {
namespace {

// The least time between two deletion runs. Rows that outlive their lifetime meanwhile do no harm,
// since Find tests the age itself.
constexpr std::chrono::hours kForgetInterval{1};

}  // namespace

Status CheckRetryKey(std::string_view key) {
  bool printable = !key.empty() && key.size() <= kRetryKeyMaxSize;
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7E.
  for (char c : key) printable = printable && c >= 0x20 && c <= 0x7E;
  if (!printable) return Fail(Coded("IDEMPOTENCY_KEY_INVALID", kRetryKeyInvalidMessage));
  return {};
}

// Hashes the exact bytes, so the same JSON with other spacing counts as a different request.
std::string RetryRequestHash(std::string_view body) { return HashSha256Hex(body); }

// Blocks until no other Hold has this key; other keys do not wait. A thread that already holds the
// key would wait for itself forever.
RetryKeys::Hold::Hold(RetryKeys& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  MutexLock lock(owner_.mu_);
  while (owner_.in_flight_.contains(key_)) owner_.released_.Wait(owner_.mu_);
  owner_.in_flight_.insert(key_);
}

RetryKeys::Hold::~Hold() {
  {
    MutexLock lock(owner_.mu_);
    owner_.in_flight_.erase(key_);
  }
  // One condition serves all keys, so everyone is woken and tests its own key again; waking a
  // single waiter could reach one that waits for another key.
  owner_.released_.NotifyAll();
}

Result<std::optional<std::string>> RetryKeys::Find(std::string_view key,
                                                   std::string_view request_hash) {
  auto db = d_.database.GetDatabase();
  if (!db) return Fail(db.error());
  // A kept answer committed since the last good flush may not outlive a restart.
  if (auto stopped = (*db)->WritesStopped()) return Fail(*stopped);
  // A row exactly at its lifetime is still found here, and ForgetExpired deletes only strictly
  // older ones.
  const TimePoint oldest = d_.clock.Now() - kRetryKeyLifetime;
  // A new key is the usual case: a selection, not a lookup that fails and logs it.
  db::Query query("\"retrykey\" = ? AND \"createddate\" >= ?", {key, oldest});
  query.limit = 1;
  auto rows = (*db)->Select<db::RetryKeyEntity>(query);
  if (!rows) return Fail(rows.error());
  // An empty optional means the key is new, which is not an error.
  if (rows->empty()) return std::optional<std::string>();
  const db::RetryKeyEntity& kept = rows->front();
  // Compared before the answer is opened, so a key reused with another body never receives the
  // first one's answer.
  if (kept.RequestHash != request_hash)
    return Fail(Coded("IDEMPOTENCY_KEY_REUSED", kRetryKeyReusedMessage));
  auto answer = OpenStoredData(kept.Data, kept.Checksum, d_.keys);
  if (!answer) return Fail(answer.error());
  return std::optional<std::string>(std::move(*answer));
}

Status RetryKeys::Keep(db::Session& s, std::string_view key, std::string_view request_hash,
                       std::string_view receipt_id, std::string_view answer) {
  auto sealed = SealReceiptJson(d_.keys, answer);
  if (!sealed) return Fail(sealed.error());
  db::RetryKeyEntity row{.Key = std::string(key),
                         .ReceiptId = std::string(receipt_id),
                         .RequestHash = std::string(request_hash),
                         .Data = std::move(sealed->data),
                         .Checksum = std::move(sealed->checksum),
                         .CreatedDate = d_.clock.Now()};
  // A key past its lifetime that was not yet deleted gives way to the new post.
  auto gone = s.Delete<db::RetryKeyEntity>(db::Where("\"retrykey\" = ?", {key}));
  if (!gone) return Fail(gone.error());
  return s.Insert(row);
}

Status RetryKeys::Replace(std::string_view key, std::string_view answer) {
  auto sealed = SealReceiptJson(d_.keys, answer);
  if (!sealed) return Fail(sealed.error());
  auto db = d_.database.GetDatabase();
  if (!db) return Fail(db.error());
  // The request hash and creation date stay, so the lifetime still runs from the first post. The
  // number of rows changed is not examined: a missing key is no error.
  auto changed =
      (*db)->Exec("UPDATE \"retrykey\" SET \"data\" = ?, \"checksum\" = ? WHERE \"retrykey\" = ?",
                  {sealed->data, sealed->checksum, key});
  if (!changed) return Fail(changed.error());
  return {};
}

void RetryKeys::ForgetExpired() {
  const TimePoint now = d_.clock.Now();
  {
    MutexLock lock(mu_);
    if (last_forget_ && now - *last_forget_ < kForgetInterval) return;
    // Set before deleting, so callers arriving meanwhile return at once. A failed run is not
    // repeated within the hour: after one at 10:00, a call at 10:59 does nothing.
    last_forget_ = now;
  }
  auto db = d_.database.GetDatabase();
  if (!db) return;
  auto gone = (*db)->Delete<db::RetryKeyEntity>(
      db::Where("\"createddate\" < ?", {now - kRetryKeyLifetime}));
  if (!gone) log::Warning("Couldn't delete expired idempotency keys: {}", gone.error().message);
}

}  // namespace kvitra::receipt
