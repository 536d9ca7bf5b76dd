// What a till reads from an answer to POST /rest/receipt.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "support/http_test_client.h"

namespace kvitra::testing {

struct ReceiptAnswer {
  int status = 0;  // HTTP
  std::string id, receipt_status, message, body;
};

inline ReceiptAnswer ReadReceiptAnswer(const HttpAnswer& a) {
  ReceiptAnswer out{a.status, "", "", "", a.body};
  if (auto doc = ParseJson(a.body)) {
    auto text = [&](std::string_view key) {
      const JsonNode* n = doc->Root().Find(key);
      return n && n->IsString() ? n->StringValue() : std::string();
    };
    out.id = text("id");
    out.receipt_status = text("status");
    out.message = text("message");
  }
  return out;
}

// A failure of the service as the till sees it: 503, in plain words, nothing of the statements
// behind it.
inline void ExpectServiceFailure(const ReceiptAnswer& a) {
  EXPECT_EQ(a.status, 503) << a.body;
  for (std::string_view sql : {"INSERT", "SELECT", "UPDATE", ":p1", "while executing"})
    EXPECT_EQ(a.message.find(sql), std::string::npos) << a.message;
}

}  // namespace kvitra::testing
