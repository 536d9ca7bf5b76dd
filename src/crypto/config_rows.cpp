/*
 * Imitates the config table with a map behind one mutex, so that code using ConfigRowStore runs
 * without a database. A non-empty fault text makes the matching operation fail before it touches
 * the map; Rows, Put and Erase pass the faults by, so rows can be arranged and inspected while
 * faults are set.
 */
#include "crypto/config_rows.h"

namespace kvitra {

Status MemoryConfigRows::Open() {
  MutexLock lock(rows_mu_);
  if (!fail_open_.empty()) return Fail(fail_open_);
  return {};
}

Result<std::string> MemoryConfigRows::Read(std::string_view code) {
  MutexLock lock(rows_mu_);
  if (!fail_read_.empty()) return Fail(fail_read_);
  auto it = rows_.find(code);
  if (it == rows_.end()) return Fail("record not found", ErrorKind::kNotFound);
  return it->second;
}

Status MemoryConfigRows::Save(std::string_view code, std::string_view data) {
  MutexLock lock(rows_mu_);
  if (!fail_save_.empty()) return Fail(fail_save_);
  rows_.insert_or_assign(std::string(code), std::string(data));
  return {};
}

// data() runs with rows_mu_ held, so no other writer gets between what it reads and the store; it
// must not call this object's methods, which take the same mutex. If it fails, the row stays as it
// was. The session is ignored.
Status MemoryConfigRows::SaveLocked(std::string_view code, const RowData& data, db::Session*) {
  MutexLock lock(rows_mu_);
  if (!fail_open_.empty()) return Fail(fail_open_);
  if (!fail_save_.empty()) return Fail(fail_save_);
  auto text = data();
  if (!text) return Fail(text.error());
  rows_.insert_or_assign(std::string(code), std::move(*text));
  return {};
}

// An empty message sets no fault, since the operations test for emptiness.
void MemoryConfigRows::FailOpen(std::string message) {
  MutexLock lock(rows_mu_);
  fail_open_ = std::move(message);
}
void MemoryConfigRows::FailRead(std::string message) {
  MutexLock lock(rows_mu_);
  fail_read_ = std::move(message);
}
void MemoryConfigRows::FailSave(std::string message) {
  MutexLock lock(rows_mu_);
  fail_save_ = std::move(message);
}
void MemoryConfigRows::ClearFaults() {
  MutexLock lock(rows_mu_);
  fail_open_.clear();
  fail_read_.clear();
  fail_save_.clear();
}

std::map<std::string, std::string, std::less<>> MemoryConfigRows::Rows() const {
  MutexLock lock(rows_mu_);
  return rows_;
}
void MemoryConfigRows::Put(std::string code, std::string data) {
  MutexLock lock(rows_mu_);
  rows_.insert_or_assign(std::move(code), std::move(data));
}
void MemoryConfigRows::Erase(const std::string& code) {
  MutexLock lock(rows_mu_);
  rows_.erase(code);
}

}  // namespace kvitra
