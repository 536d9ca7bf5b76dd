// The error value a handler returns when it did not write an answer itself.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kvitra::web {

// Standard reason phrase of an HTTP status ("Not Found"); empty for an unknown status.
std::string_view ReasonPhrase(int status);

// An error that carries the HTTP status of its default answer. Any other error converts to a
// 500 whose text is kept for the log only.
struct HttpError {
  int status = 500;
  std::string message;   // shown in the default answer; the reason phrase when empty
  std::string internal;  // not shown to the client

  HttpError() = default;
  explicit HttpError(int code, std::string text = {}) : status(code), message(std::move(text)) {}
  HttpError(const Error& error) : status(500), internal(error.message) {}  // NOLINT: implicit

  // The text of the default answer's "message".
  std::string_view AnswerMessage() const {
    return message.empty() ? ReasonPhrase(status) : std::string_view(message);
  }
};

// What a handler did: dropped only on purpose, with IgnoreError().
using HandlerResult = Result<void, HttpError>;

}  // namespace kvitra::web
