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

Status DbConfigRows::SaveLocked(std::string_view code, const RowData& data,
                                db::Session* session) {
  auto save = [&](db::Session& s) -> Status {
    if (s.engine() != db::Engine::kSqlite) {
      // SQLite runs one transaction at a time; the servers need the row locked.
      db::Query row("\"code\" = ?", {std::string(code)});
      row.for_update = true;
      if (auto locked = s.Select<db::ConfigEntity>(row); !locked) return Fail(locked.error());
    }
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
