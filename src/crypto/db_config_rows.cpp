#include "crypto/db_config_rows.h"

namespace kvitra {

Status DbConfigRows::Open() {
  auto db = holder_.GetDatabase();
  if (!db) return Fail(db.error());
  return {};
}

Result<std::string> DbConfigRows::Read(std::string_view code) {
  auto db = holder_.GetDatabase();
  if (!db) return Fail(db.error());
  auto row = (*db)->First<db::ConfigEntity>(db::Query("\"code\" = ?", {std::string(code)}));
  if (!row) return Fail(row.error());
  return std::move(row->Data);
}

Status DbConfigRows::Save(std::string_view code, std::string_view data) {
  auto db = holder_.GetDatabase();
  if (!db) return Fail(db.error());
  return (*db)->Upsert(db::ConfigEntity{std::string(code), std::string(data)});
}

}  // namespace kvitra
