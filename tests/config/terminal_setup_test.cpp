// The configuration refresh against fake central and identity servers, with the
// program's rows held at chosen steps to see what lands in between.
#include "config/terminal_setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "config/random_source.h"
#include "config/terminal_env.h"
#include "support/manual_clock.h"

namespace kvitra {
namespace {

using testing::FakeCentralServer;

// The process's rows, running an action once just before the row with the
// given code is next saved.
class RowsWithAction final : public ConfigRowStore {
 public:
  explicit RowsWithAction(ConfigRowStore& rows) : rows_(rows) {}

  void BeforeSaving(std::string code, std::function<void()> action) {
    code_ = std::move(code);
    action_ = std::move(action);
  }

  Status Open() override { return rows_.Open(); }
  Result<std::string> Read(std::string_view code) override { return rows_.Read(code); }
  Status Save(std::string_view code, std::string_view data) override {
    if (action_ && code == code_) std::exchange(action_, nullptr)();
    return rows_.Save(code, data);
  }
  Status SaveLocked(std::string_view code, const RowData& data, db::Session* session) override {
    if (action_ && code == code_) std::exchange(action_, nullptr)();
    return rows_.SaveLocked(code, data, session);
  }

 private:
  ConfigRowStore& rows_;
  std::string code_;
  std::function<void()> action_;
};

// The objects one service process keeps for registration and refresh.
struct Service {
  Service(const SettingsSource& settings, ConfigRowStore& db_rows, db::DatabaseHolder& database,
          const HttpClient& http)
      : rows(db_rows),
        keys(settings, rows),
        config(settings, rows, keys),
        condition(rows, keys),
        random(clock),
        lottery(config, clock, random),
        tokens(settings, http, clock),
        merchants(database, keys, http),
        setup(settings,
              {clock, http, tokens, config, keys, condition, lottery, merchants, tasks, database}) {
  }

  RowsWithAction rows;
  KeyHolder keys;
  ConfigHolder config;
  ConditionStore condition;
  testing::ManualClock clock;
  SeededRandom random;
  LotteryPool lottery;
  TokenClient tokens;
  MerchantStore merchants;
  TaskGroup tasks;
  TerminalSetup setup;
};

class TerminalSetupTest : public testing::TerminalEnvTest {
 protected:
  std::unique_ptr<Service> NewService() {
    return std::make_unique<Service>(Settings(), *rows_, *database_, http_);
  }

  // The next refresh brings a new working key.
  void AnswerWithNewKey(uint64_t id) {
    const auto key = testing::IssueKey(id, std::string(32, static_cast<char>(id)), km_.master_der);
    central_.SetJson(FakeCentralServer::kGetConfig, R"({"no":"10001","workingKey":)" +
                                                        testing::KeyDataJson(key) +
                                                        R"(,"lotteries":[{"id":1,"prefix":"AA",)"
                                                        R"("startIndex":1000000}]})");
  }
};

TEST_F(TerminalSetupTest, ConditionSetDuringARefreshIsKept) {
  // The operator's POST /rest/condition, as its handler runs it, lands after the
  // refresh read the condition and changed the working key, while it stores the
  // record (row P102), before it rewrites the condition.
  uint64_t next_key = 100;
  for (bool stored_before : {false, true}) {
    SCOPED_TRACE(stored_before ? "false stored by an earlier run" : "never set");
    ASSERT_TRUE(Db()->Exec(R"(DELETE FROM "config" WHERE "code" = 'P103')"));
    if (stored_before) {
      ASSERT_TRUE(NewService()->condition.WriteCondition({false}));
    }
    AnswerWithNewKey(++next_key);

    auto service = NewService();
    Status posted = Fail("not posted");
    service->rows.BeforeSaving("P102", [&] {
      Condition condition = service->condition.GetCondition();
      condition.IsMedicine = true;
      posted = service->condition.WriteCondition(condition);
    });
    ASSERT_TRUE(service->setup.UpdateConfig());
    service->tasks.Wait();
    ASSERT_TRUE(posted) << posted.error().message;

    EXPECT_TRUE(service->condition.GetCondition().IsMedicine);
    // A restart reads the row under the new working key.
    EXPECT_TRUE(NewService()->condition.GetCondition().IsMedicine);
  }
}

}  // namespace
}  // namespace kvitra
