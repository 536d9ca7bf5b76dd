// What a failed statement means to its caller. The engine's full text (the statement, its
// values) is for the statement log only; callers, and through them the tills, get plain words
// and a kind: a duplicate key, the database unavailable (server gone, disk full or failing:
// worth retrying, never a verdict on the data), or anything else.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/dialect.h"

namespace soci {
class session;
}  // namespace soci

namespace kvitra::db {

// Every failure of kind kUnavailable starts with this.
inline constexpr std::string_view kUnavailablePrefix = "database unavailable: ";
inline constexpr std::string_view kDiskFullReason = "the disk is full";
inline constexpr std::string_view kDiskErrorReason = "the disk could not be read or written";
inline constexpr std::string_view kBusyReason = "the database is busy";
inline constexpr std::string_view kCannotOpenReason = "the database file cannot be opened";
inline constexpr std::string_view kReadOnlyReason = "the database file cannot be written";
inline constexpr std::string_view kDamagedReason = "the database file is damaged";
inline constexpr std::string_view kNoMemoryReason = "out of memory";
inline constexpr std::string_view kConnectionLostReason =
    "the connection to the database server is lost";
// A commit whose connection broke: the server may or may not have made it.
inline constexpr std::string_view kCommitUnknownMessage =
    "database unavailable: the connection broke while committing; the write may or may not be "
    "stored";

struct Failure {
  Error error;         // for the caller
  std::string detail;  // for the statement log: the engine's whole text
};

// Classifies an exception from the engine's library; `session` is the connection it came from
// (asked whether it is still connected).
Failure Classify(const std::exception& e, soci::session& session, Engine engine);

// A connection that could not be opened: kUnavailable with the engine's text on one line (it
// names the server, never a statement).
Error OpenFailure(const std::exception& e);

// kUnavailable with kUnavailablePrefix and the reason.
Error Unavailable(std::string_view reason);

}  // namespace kvitra::db
