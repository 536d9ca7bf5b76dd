// An exchange registry on SQLite in a temporary working folder, with a settings file whose
// govServices section a test may fill.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/settings.h"
#include "db/database.h"
#include "exchange/exchange_registry.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kvitra::testing {

class ExchangeEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteSettings(""); }

  // Rewrites kvitra.ini; `gov` is the body of its govServices section.
  void WriteSettings(const std::string& gov) {
    ini_ = dir_.Write("kvitra.ini",
                      "[General]\nveskoUrl=http://127.0.0.1:9/\nworkDir=" + dir_.str() +
                          "\n[db]\ndriver=QSQLITE\nname=kvitra.db\n[govServices]\n" + gov + "\n");
  }

  // A service record with every field valid.
  static exchange::ReceiptExchange Service(uint64_t order, std::string type = "SEND_AND_RECEIVE",
                                           std::string url = "http://127.0.0.1:9/x") {
    return exchange::ReceiptExchange{
        .order = order,
        .name = "service-" + std::to_string(order),
        .code = std::nullopt,
        .type = std::move(type),
        .status = "ACTIVE",
        .exchangeUrl = std::move(url),
        .timeOut = 0,
    };
  }

  void Add(const exchange::ReceiptExchange& e) {
    Status saved = registry_.SaveExchanges(e, 0, false);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  std::vector<db::ReceiptExchangeEntity> Rows() {
    auto rows = registry_.GetExchanges();
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<db::ReceiptExchangeEntity>{};
  }

  TempDir dir_;
  std::string ini_;
  SettingsSource settings_ = SettingsSource::ForFile(dir_.str() + "/kvitra.ini");
  ManualClock clock_{TimePoint(std::chrono::seconds(1765800000))};
  db::DatabaseHolder database_{settings_};
  exchange::ExchangeRegistry registry_{database_, clock_};
};

}  // namespace kvitra::testing
