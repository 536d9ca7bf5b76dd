// A posted sale that carries a retry key: the answer kept for an earlier post with the key is
// given again, or the receipt is processed with its answer kept in the transaction that stores
// it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "document/receipt.h"
#include "receipt/pipeline.h"
#include "receipt/retry_keys.h"

namespace kvitra::receipt {

struct KeyedPost {
  // The earlier post's answer, to be given again as it is; the receipt was not processed.
  std::optional<std::string> earlier_answer;
  // Otherwise the pipeline's outcome, as ReceiptPipeline::Process returns it.
  Status processed;
};

// Fails when the kept answers cannot be read, or with kRetryKeyReusedMessage (kInvalidInput)
// when the key was used with another body. `key` must have passed CheckRetryKey.
Result<KeyedPost> ProcessWithRetryKey(ReceiptPipeline& pipeline, RetryKeys& keys, Receipt& receipt,
                                      const std::string& key, std::string_view body);

}  // namespace kvitra::receipt
