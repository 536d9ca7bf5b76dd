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

Status DbConfigRows::SaveLocked(std::string_view code, const RowData& data, db::Session* session) {
  auto save = [&](db::Session& s) -> Status {
    if (Status locked = s.LockRows<db::ConfigEntity>({"\"code\" = ?", {std::string(code)}});
        !locked)
      return locked;
    auto text = data();
    if (!text) return Fail(text.error());
    return s.Upsert(db::ConfigEntity{std::string(code), std::move(*text)});
  };
  if (session != nullptr) return save(*session);
  auto db = holder_.GetDatabase();
  if (!db) return Fail(db.error());
  return (*db)->Transaction(save);
}

}  // namespace kvitra
