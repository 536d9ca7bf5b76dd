// A working folder with settings, a transport key file, config rows in memory
// and a key holder with a master and working key set.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/des.h"
#include "crypto/encoding.h"
#include "crypto/key_holder.h"
#include "support/key_material.h"
#include "support/temp_dir.h"

namespace kvitra::testing {

class KeyedRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string transport = dir_.Write("transport.der", km_.transport_der);
    ini_ = dir_.Write("kvitra.ini", "[General]\nworkDir=" + dir_.str() +
                                        "\ntransportKeyFile=" + transport + "\n");
    keys_ = std::make_unique<KeyHolder>(Settings(), rows_);
    SetWorkingKey(km_.working);
    ASSERT_TRUE(keys_->SetMasterKey(km_.master.id, km_.master.enced_key, km_.master.key_hash,
                                    km_.master.encedHash));
  }

  SettingsSource Settings() const { return SettingsSource::ForFile(ini_); }

  void SetWorkingKey(const IssuedKey& k) {
    ASSERT_TRUE(keys_->SetWorkingKey(k.id, k.enced_key, k.key_hash, k.encedHash));
    clear_key_ = k.id == km_.working.id ? km_.working_key : "";
  }
  // A new working key under the same master key.
  void ReplaceWorkingKey(uint64_t id, const std::string& clear) {
    SetWorkingKey(IssueKey(id, clear, km_.master_der));
    clear_key_ = clear;
  }

  // A working key whose clear form does not match its hash.
  IssuedKey BrokenWorkingKey() {
    IssuedKey k = IssueKey(66, std::string(32, '\x22'), km_.master_der);
    k.key_hash = std::string(16, '\0');
    return k;
  }

  // The clear text of a row stored under the current working key.
  std::string OpenRow(const std::string& code) {
    auto bytes = Base64Decode(rows_.Rows().at(code));
    EXPECT_TRUE(bytes);
    return *DesOfb(clear_key_.substr(0, 24), clear_key_.substr(24), *bytes);
  }
  // Text as the working key encrypts it.
  std::string Seal(const std::string& clear) {
    return *DesOfb(clear_key_.substr(0, 24), clear_key_.substr(24), clear);
  }

  TempDir dir_;
  KeyMaterial km_ = MakeKeyMaterial();
  std::string ini_;
  MemoryConfigRows rows_;
  std::unique_ptr<KeyHolder> keys_;
  std::string clear_key_;
};

}  // namespace kvitra::testing
