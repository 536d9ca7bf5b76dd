#include "receipt/keyed_post.h"

#include "core/log.h"
#include "document/receipt_writer.h"

namespace kvitra::receipt {

Result<KeyedPost> ProcessWithRetryKey(ReceiptPipeline& pipeline, RetryKeys& keys, Receipt& receipt,
                                      const std::string& key, std::string_view body) {
  RetryKeys::Hold hold(keys, key);
  const std::string hash = RetryRequestHash(body);
  auto kept = keys.Find(key, hash);
  if (!kept) return Fail(kept.error());
  if (*kept) return KeyedPost{.earlier_answer = std::move(**kept), .processed = {}};

  std::string kept_answer;
  Status processed = pipeline.Process(receipt, [&](db::Session& s, const Receipt& stored) {
    kept_answer = ReceiptToJson(stored);
    return keys.Keep(s, key, hash, stored.id, kept_answer);
  });
  // Only a stored receipt has its answer kept; the kept copy of one whose storing failed or was
  // not confirmed is never touched.
  if (processed && receipt.status == kStatusSuccess && !kept_answer.empty()) {
    // The immediate send after storing may change the answer; keep the one the till gets.
    std::string answer = ReceiptToJson(receipt);
    if (answer != kept_answer) {
      if (Status replaced = keys.Replace(key, answer); !replaced)
        log::Error("Couldn't keep the answer of receipt {}: {}", receipt.id,
                   replaced.error().message);
    }
  }
  keys.ForgetExpired();
  return KeyedPost{.earlier_answer = std::nullopt, .processed = std::move(processed)};
}

}  // namespace kvitra::receipt
