/*
 * Turns exceptions from the database library into errors that callers can act on. For a failed
 * statement, the text is cut to the engine's first line and tested for a duplicate key; then
 * SQLite's result code, or for server engines the state of the connection, decides whether the
 * database counts as unavailable. What matches none of these keeps the engine's sentence with the
 * default error kind. A failed connect skips these tests and is reported as unavailable.
 */
#include "db/failure.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <cctype>

namespace kvitra::db {
namespace {

// Matches by wording, since each engine phrases a key violation differently; the search is
// case-sensitive, and one hit is enough.
bool IsDuplicate(std::string_view message) {
  static constexpr std::string_view k_duplicate[] = {"UNIQUE constraint failed", "duplicate key",
                                                     "Duplicate entry", "PRIMARY KEY constraint"};
  for (auto d : k_duplicate)
    if (message.find(d) != std::string_view::npos) return true;
  return false;
}

// The engine's own sentence: the first line, without the library's "backend::function: ".
std::string EngineSentence(std::string_view message) {
  message = message.substr(0, message.find('\n'));
  const size_t colons = message.find("::");
  const size_t end = message.find(": ");
  // The prefix goes only if "::" comes before the first ": " and all before that is name
  // characters: "backend::load: no such table: x" becomes "no such table: x", while "no such
  // table: x" stays whole.
  if (colons != std::string_view::npos && end != std::string_view::npos && colons < end) {
    const std::string_view name = message.substr(0, end);
    const bool is_name = std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '_' || c == ':';
    });
    if (is_name) message.remove_prefix(end + 2);
  }
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
    message.remove_suffix(1);
  return std::string(message);
}

// SQLite says what went wrong in its result code; those that are no fault of the statement.
std::string_view SqliteReason(int result) {
  // Extended result codes carry the primary code in their low byte: 1034 (a failed fsync) & 0xff
  // is 10, SQLITE_IOERR.
  switch (result & 0xff) {
    case SQLITE_FULL:
      return kDiskFullReason;
    case SQLITE_IOERR:
      return kDiskErrorReason;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kBusyReason;
    case SQLITE_CANTOPEN:
      return kCannotOpenReason;
    case SQLITE_READONLY:
      return kReadOnlyReason;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return kDamagedReason;
    case SQLITE_NOMEM:
      return kNoMemoryReason;
    default:
      return {};
  }
}

}  // namespace

Error Unavailable(std::string_view reason) {
  return Error(std::string(kUnavailablePrefix) + std::string(reason), ErrorKind::kUnavailable);
}

Error OpenFailure(const std::exception& e) {
  const auto* soci_error = dynamic_cast<const soci::soci_error*>(&e);
  std::string text = soci_error ? soci_error->get_error_message() : std::string(e.what());
  // Libraries spread the reason over several lines (libpq: the server, then a hint).
  std::string one_line;
  for (char c : text) {
    const bool space = c == '\n' || c == '\t' || c == ' ';
    // Drops leading blanks and folds each run into one space, so "refused\n\tIs it running?"
    // becomes "refused Is it running?".
    if (space && (one_line.empty() || one_line.back() == ' ')) continue;
    one_line += space ? ' ' : c;
  }
  while (!one_line.empty() && one_line.back() == ' ') one_line.pop_back();
  return Unavailable(one_line);
}

Failure Classify(const std::exception& e, soci::session& session, Engine engine) {
  Failure f;
  f.detail = e.what();
  const auto* soci_error = dynamic_cast<const soci::soci_error*>(&e);
  const std::string sentence =
      EngineSentence(soci_error ? soci_error->get_error_message() : std::string(e.what()));
  if (IsDuplicate(sentence)) {
    f.error = Error(sentence, ErrorKind::kDuplicate);
    return f;
  }
  if (const auto* sqlite = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
    // An empty reason means the statement itself failed, and falls through to the general error
    // below.
    if (std::string_view reason = SqliteReason(sqlite->result()); !reason.empty()) {
      f.error = Unavailable(reason);
      return f;
    }
  }
  // Either sign is enough: the library's error category or a session that no longer reports itself
  // connected.
  if (engine != Engine::kSqlite &&
      ((soci_error && soci_error->get_error_category() == soci::soci_error::connection_error) ||
       !session.is_connected())) {
    f.error = Unavailable(kConnectionLostReason);
    return f;
  }
  f.error = Error(sentence);
  return f;
}

}  // namespace kvitra::db
