// Rows of the `config` table in the process's database.
#pragma once

#include "crypto/config_rows.h"
#include "db/database.h"

namespace kvitra {

class DbConfigRows final : public ConfigRowStore {
 public:
  explicit DbConfigRows(db::DatabaseHolder& holder) : holder_(holder) {}

  Status Open() override;
  Result<std::string> Read(std::string_view code) override;
  Status Save(std::string_view code, std::string_view data) override;
  Status SaveLocked(std::string_view code, const RowData& data, db::Session* session) override;

 private:
  db::DatabaseHolder& holder_;
};

}  // namespace kvitra
