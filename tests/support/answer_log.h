// The record of every answer the tests receive, for the check of the answers against the API
// reference (scripts/check-api-answers.py). Written only when KVITRA_ANSWER_LOG names a file:
// the test support reads that variable, the service never does.
#pragma once

#include <string_view>

namespace kvitra::testing {

struct HttpAnswer;

// Appends one JSON line: method, target, status, content type and, for JSON and text answers
// of at most 4 MiB, the body. Answers without a status (no answer at all) are not recorded.
void RecordAnswer(std::string_view method, std::string_view target, const HttpAnswer& answer);

}  // namespace kvitra::testing
