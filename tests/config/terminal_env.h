// A working folder on SQLite with settings that point at fake central and
// identity servers, and a key holder carrying a master and a working key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/http_client.h"
#include "core/settings.h"
#include "crypto/db_config_rows.h"
#include "crypto/key_holder.h"
#include "db/database.h"
#include "support/fake_central_server.h"
#include "support/fake_identity_server.h"
#include "support/key_material.h"
#include "support/temp_dir.h"

namespace kvitra::testing {

class TerminalEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string transport = dir_.Write("transport.der", km_.transport_der);
    ini_ = dir_.Write("kvitra.ini",
                      "[General]\nveskoUrl=" + central_.BaseUrl() + "\nworkDir=" + dir_.str() +
                          "\ntransportKeyFile=" + transport +
                          "\n[auth]\nurl=" + identity_.BaseUrl() + "\nrealm=" + identity_.Realm() +
                          "\nclientId=kvitra\n" + "[db]\ndriver=QSQLITE\nname=kvitra.db\n");
    database_ = std::make_unique<db::DatabaseHolder>(Settings());
    rows_ = std::make_unique<DbConfigRows>(*database_);
    keys_ = std::make_unique<KeyHolder>(Settings(), *rows_);
    ASSERT_TRUE(keys_->SetMasterKey(km_.master.id, km_.master.enced_key, km_.master.key_hash,
                                    km_.master.encedHash));
    ASSERT_TRUE(keys_->SetWorkingKey(km_.working.id, km_.working.enced_key, km_.working.key_hash,
                                     km_.working.encedHash));
  }

  // Usable only once SetUp has written the ini file and set ini_.
  SettingsSource Settings() const { return SettingsSource::ForFile(ini_); }

  std::shared_ptr<db::Database> Db() {
    auto db = database_->GetDatabase();
    EXPECT_TRUE(db) << db.error().message;
    return *db;
  }

  // A new working key under the same master key.
  void ReplaceWorkingKey(uint64_t id) {
    IssuedKey k = IssueKey(id, std::string(32, '\x5a'), km_.master_der);
    ASSERT_TRUE(keys_->SetWorkingKey(k.id, k.enced_key, k.key_hash, k.encedHash));
  }

  FakeCentralServer central_;
  FakeIdentityServer identity_;
  TempDir dir_;
  KeyMaterial km_ = MakeKeyMaterial();
  std::string ini_;
  HttpClient http_;
  // Members are destroyed in reverse order, so the keys go before the rows, the rows before the
  // database, and the database before the folder that holds its file.
  std::unique_ptr<db::DatabaseHolder> database_;
  std::unique_ptr<DbConfigRows> rows_;
  std::unique_ptr<KeyHolder> keys_;
};

}  // namespace kvitra::testing
