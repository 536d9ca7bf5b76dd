// The rows of the `config` table that hold the program's own state, by code
// ("P101" keys, "P102" configuration record, "P103" condition, "P104" product
// digest).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"

namespace kvitra::db {
class Session;
}

namespace kvitra {

class ConfigRowStore {
 public:
  virtual ~ConfigRowStore() = default;
  // Gets the database; its error when it cannot be had.
  virtual Status Open() = 0;
  // The row's data; an ErrorKind::kNotFound error when no row has this code.
  virtual Result<std::string> Read(std::string_view code) = 0;
  // Inserts the row, or replaces the data of the row with this code.
  virtual Status Save(std::string_view code, std::string_view data) = 0;
  // Save of the data `data()` makes once the row is locked, so that of two writers the one
  // that commits later stored what it read later. In `session`'s transaction when given,
  // otherwise in one of its own.
  using RowData = std::function<Result<std::string>()>;
  virtual Status SaveLocked(std::string_view code, const RowData& data,
                            db::Session* session = nullptr) = 0;
};

// Rows kept in memory: tests, benchmarks and tools. Each operation can be made
// to fail.
class MemoryConfigRows final : public ConfigRowStore {
 public:
  Status Open() override;
  Result<std::string> Read(std::string_view code) override;
  Status Save(std::string_view code, std::string_view data) override;
  Status SaveLocked(std::string_view code, const RowData& data, db::Session* session) override;

  // Faults: while set, the operation fails with this text.
  void FailOpen(std::string message);
  void FailRead(std::string message);
  void FailSave(std::string message);
  void ClearFaults();

  // Direct access for checks.
  std::map<std::string, std::string, std::less<>> Rows() const;
  void Put(std::string code, std::string data);
  void Erase(const std::string& code);

 private:
  mutable Mutex rows_mu_;
  std::map<std::string, std::string, std::less<>> rows_ GUARDED_BY(rows_mu_);
  std::string fail_open_ GUARDED_BY(rows_mu_);
  std::string fail_read_ GUARDED_BY(rows_mu_);
  std::string fail_save_ GUARDED_BY(rows_mu_);
};

}  // namespace kvitra
