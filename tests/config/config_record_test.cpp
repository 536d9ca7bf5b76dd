// The configuration record: its JSON form, its encrypted row and the legacy
// file.
#include "config/config_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/keyed_rows.h"
#include "core/log.h"
#include "support/log_capture.h"

namespace kvitra {
namespace {

// The exact text of a default-constructed Config. Unset lists come out as null, not [], and an
// unset date as year 1, not as an empty string.
constexpr std::string_view kZeroJson =
    R"({"posId":0,"posNo":"","username":"","password":"","operatorTIN":"","operatorName":"",)"
    R"("lastSentDate":"0001-01-01 00:00:00","lotteries":null,"paymentTypes":null})";

// Values picked to make encoding and decoding work for their result: the password holds characters
// that JSON output escapes, the names are Cyrillic and must stay as they are, and the date carries
// nanoseconds and a UTC+8 offset that the text form drops. The second lottery is zero apart from
// its id and prefix, so zero fields are seen to be written too.
Config Sample() {
  Config c;
  c.PosID = 1234;
  c.PosNo = "10001";
  c.Username = "pos-user";
  c.Password = "s3cret<&>";
  c.OperatorTIN = "1234567";
  c.OperatorName = "Оператор ХХК";
  c.LastSentDate = JsonDate(CivilTime{2024, 3, 5, 14, 7, 9, 123456789, 8 * 3600});
  c.Lotteries =
      std::vector<Lottery>{{5, "AB", 10000, 17, 301, 4001, true}, {6, "CD", 0, 0, 0, 0, false}};
  c.PaymentTypes = std::vector<PaymentType>{{"CASH", "Бэлэн"}, {"CARD", "Карт"}};
  return c;
}

// The comparison is on the whole string, so adding, renaming or reordering a key fails here.
TEST(ConfigJson, KeysInFixedOrderAndUnsetListsAsNull) {
  EXPECT_EQ(ConfigToJson(Config{}), kZeroJson);
  Config c = Sample();
  EXPECT_EQ(
      ConfigToJson(c),
      R"({"posId":1234,"posNo":"10001","username":"pos-user","password":"s3cret\u003c\u0026\u003e",)"
      R"("operatorTIN":"1234567","operatorName":"Оператор ХХК","lastSentDate":"2024-03-05 14:07:09",)"
      R"("lotteries":[{"id":5,"prefix":"AB","startIndex":10000,"index":17,"startValue":301,)"
      R"("changeValue":4001,"active":true},{"id":6,"prefix":"CD","startIndex":0,"index":0,)"
      R"("startValue":0,"changeValue":0,"active":false}],"paymentTypes":[{"code":"CASH",)"
      R"("name":"Бэлэн"},{"code":"CARD","name":"Карт"}]})");
  // An engaged but empty list is a state of its own and is written as [], unlike the null of an
  // unset one.
  c.Lotteries.emplace();
  EXPECT_NE(ConfigToJson(c).find(R"("lotteries":[])"), std::string::npos);
}

TEST(ConfigJson, OrdinaryDecoding) {
  Config c = Sample();
  Config back;
  ASSERT_TRUE(ConfigFromJson(ConfigToJson(c), back));
  // The text form is kept to the second (it carries no zone).
  EXPECT_EQ(back.LastSentDate.ToJson(), c.LastSentDate.ToJson());
  // The fraction and offset are lost in the text, so the original date is put back; the equality
  // below then covers all the other fields.
  back.LastSentDate = c.LastSentDate;
  EXPECT_EQ(back, c);

  // Unknown keys ignored, absent keys left alone, key case ignored, null lists
  // unset.
  Config d = Sample();
  // Decoding merges into the Config it is given, so it starts from a filled sample: a key that is
  // absent must keep its old value, while an explicit null must clear the list.
  ASSERT_TRUE(ConfigFromJson(R"({"POSID":7,"extra":[1,2],"lotteries":null})", d));
  EXPECT_EQ(d.PosID, 7);
  EXPECT_EQ(d.PosNo, "10001");
  EXPECT_FALSE(d.Lotteries);
  EXPECT_TRUE(d.PaymentTypes);

  // In order: a string for a number, an object for a list, a date in another form, text that
  // breaks off, and an array at the top level. The cut-off text already holds a readable posId of
  // 1, so finding 1234 afterwards shows that a failed decode does not leave that value behind.
  for (const char* bad : {R"({"posId":"7"})", R"({"lotteries":{}})",
                          R"({"lastSentDate":"5 March"})", R"({"posId":1)", "[]"}) {
    Config e = Sample();
    EXPECT_FALSE(ConfigFromJson(bad, e)) << bad;
    EXPECT_EQ(e.PosID, 1234) << bad;
  }
}

TEST(ConfigJson, LogFormLeavesThePasswordOut) {
  std::string text = ConfigJsonForLog(ConfigToJson(Sample()));
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find(R"("password":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("posNo":"10001")"), std::string::npos);
  // The password key is matched whatever its case, as decoding also ignores key case.
  EXPECT_EQ(ConfigJsonForLog(R"({"PassWord":"x1"})").find("x1"), std::string::npos);
  // Text that does not parse as JSON must not reach the log with its password either.
  EXPECT_EQ(ConfigJsonForLog("not json \"password\":\"x1\"").find("x1"), std::string::npos);
}

class ConfigRecordTest : public testing::KeyedRowsTest {
 protected:
  // Each holder starts with nothing loaded but shares the rows and keys, so a second one stands
  // for a restarted process.
  std::unique_ptr<ConfigHolder> NewHolder() {
    return std::make_unique<ConfigHolder>(Settings(), rows_, *keys_);
  }
};

TEST_F(ConfigRecordTest, RoundTripsThroughTheEncryptedRow) {
  log::SetLevel(log::Level::kDebug);
  auto first = NewHolder();
  ConfigRecord& rec = first->GetConfig();  // nothing stored yet: stays zero
  rec.With([](Config& c) { c = Sample(); });
  ASSERT_TRUE(rec.Write());
  EXPECT_EQ(OpenRow("P102"), ConfigToJson(Sample()));

  // Capturing starts after the first write, so the lines checked below come from the second
  // holder's load.
  testing::LogCapture logs;
  Config back = NewHolder()->GetConfig().Get();
  EXPECT_EQ(ConfigToJson(back),
            ConfigToJson(Sample()));  // lastSentDate to the second
  EXPECT_TRUE(logs.Contains("config file is initialized"));
  EXPECT_TRUE(logs.Contains("CONFIG: {"));
  EXPECT_TRUE(logs.Contains("1234"));
  EXPECT_FALSE(logs.Contains("s3cret"));

  // Empty lists are written as such and read back empty.
  rec.With([](Config& c) {
    c.Lotteries.reset();
    c.PaymentTypes.emplace();
  });
  ASSERT_TRUE(rec.Write());
  back = NewHolder()->GetConfig().Get();
  // The reset list was stored as null, so unset and empty both pass here; the emplaced one must
  // come back present and empty.
  EXPECT_TRUE(back.Lotteries.value_or(std::vector<Lottery>{}).empty());
  EXPECT_TRUE(back.PaymentTypes && back.PaymentTypes->empty());
}

TEST_F(ConfigRecordTest, FollowsTheCurrentWorkingKey) {
  auto holder = NewHolder();
  ConfigRecord& rec = holder->GetConfig();
  rec.With([](Config& c) { c.PosID = 9; });
  ASSERT_TRUE(rec.Write());
  // The stored row stays sealed under the old key. Only rec, which still has the record in memory,
  // can write it again under the new one.
  ReplaceWorkingKey(99, std::string(32, '\x11'));
  // Under the new key the old row no longer decodes.
  EXPECT_FALSE(NewHolder()->GetConfig().read());
  ASSERT_TRUE(rec.Write());
  // The first 11 characters are the opening brace, the posId key, its one-digit value and the
  // comma, so 9 cannot match a longer number such as 90.
  EXPECT_EQ(OpenRow("P102").substr(0, 11), R"({"posId":9,)");
  EXPECT_EQ(NewHolder()->GetConfig().Get().PosID, 9);
}

TEST_F(ConfigRecordTest, NothingStoredLeavesTheTerminalUnconfigured) {
  testing::LogCapture logs;
  auto holder = NewHolder();
  EXPECT_EQ(holder->GetConfig().Get().PosID, 0);
  EXPECT_TRUE(logs.Contains("Could not read configuration file: open " +
                            (dir_.path() / "P102.poi").string()));
  // Not read again in this process, even once a legacy file shows up.
  dir_.Write("P102.poi", Seal(R"({"posId":5})"));
  EXPECT_EQ(holder->GetConfig().Get().PosID, 0);
  // Loading a legacy file also stores it as a row, so the missing row confirms that the late file
  // was not picked up.
  EXPECT_FALSE(rows_.Rows().contains("P102"));
}

// A store that cannot be read (the database is down at start) is not "not registered": the
// record is read again by later calls until it succeeds, says so once, and its empty stand-in
// never overwrites the stored registration.
TEST_F(ConfigRecordTest, UnreadableStoreIsTriedAgainAndNeverOverwritten) {
  {
    // The registration is stored by a holder that is gone before reads start to fail, so the next
    // one has nothing in memory to fall back on.
    auto first = NewHolder();
    first->GetConfig().With([](Config& c) { c.PosID = 3; });
    ASSERT_TRUE(first->GetConfig().Write());
  }
  rows_.FailRead("database unavailable: the server cannot be reached");
  testing::LogCapture logs;
  auto holder = NewHolder();
  EXPECT_EQ(holder->GetConfig().Get().PosID, 0);
  EXPECT_EQ(holder->GetConfig().Get().PosID, 0);
  Status loaded = holder->Loaded();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ErrorKind::kUnavailable);
  EXPECT_EQ(loaded.error().message, std::string(kConfigUnreadableMessage) +
                                        "database unavailable: the server cannot be reached");
  EXPECT_FALSE(holder->GetConfig().Write());
  rows_.ClearFaults();
  // Still 3: the refused write did not replace the registration with the zero record that callers
  // were given.
  EXPECT_EQ(OpenRow("P102").substr(0, 11), R"({"posId":3,)");
  // Counted before the successful read, when several calls had already failed; the repeated
  // failures must give a single warning.
  size_t warnings = 0;
  for (const std::string& line : logs.Lines())
    warnings += line.find("Could not read configuration file") != std::string::npos;
  EXPECT_EQ(warnings, 1u);

  // The same holder recovers once the store answers, without a restart.
  EXPECT_EQ(holder->GetConfig().Get().PosID, 3);
  EXPECT_TRUE(holder->Loaded());
  EXPECT_TRUE(holder->GetConfig().Write());
}

TEST_F(ConfigRecordTest, LegacyFileIsMigratedReencodedAndLeftInPlace) {
  // The legacy file holds the sealed bytes as they are, whereas a row holds them in Base64.
  std::string legacy = dir_.Write("P102.poi", Seal(R"({"posId":5,"posNo":"77","oldKey":true,)"
                                                   R"("lastSentDate":"2023-01-02 03:04:05"})"));
  Config c = NewHolder()->GetConfig().Get();
  EXPECT_EQ(c.PosID, 5);
  EXPECT_EQ(c.PosNo, "77");
  // The row is encoded from the decoded Config, not copied from the file, which is why the unknown
  // key disappears.
  std::string row = OpenRow("P102");
  EXPECT_EQ(row.find("oldKey"), std::string::npos);
  EXPECT_NE(row.find(R"("lastSentDate":"2023-01-02 03:04:05")"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(legacy));
  // With the file spoiled, the value can only come from the row, so a stored row takes precedence
  // over the file.
  dir_.Write("P102.poi", "junk");
  EXPECT_EQ(NewHolder()->GetConfig().Get().PosNo, "77");
}

TEST_F(ConfigRecordTest, UnusableKeyOrStoreFailsAndTouchesNothing) {
  auto holder = NewHolder();
  ConfigRecord& rec = holder->GetConfig();
  rec.With([](Config& c) { c.PosID = 3; });
  ASSERT_TRUE(rec.Write());
  std::string row = rows_.Rows().at("P102");

  // A broken working key: no write, no read.
  auto broken = BrokenWorkingKey();
  ASSERT_TRUE(keys_->SetWorkingKey(broken.id, broken.enced_key, broken.key_hash, broken.encedHash));
  rec.With([](Config& c) { c.PosID = 4; });
  auto w = rec.Write();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "security key is broken");
  EXPECT_EQ(rows_.Rows().at("P102"), row);
  EXPECT_EQ(NewHolder()->GetConfig().read().error().message, "security key is broken");

  rows_.Put("P102", "***");
  SetWorkingKey(km_.working);
  EXPECT_EQ(NewHolder()->GetConfig().read().error().message, "illegal base64 data at input byte 0");
  rows_.FailOpen("no database");
  EXPECT_EQ(rec.Write().error().message, "no database");
  EXPECT_EQ(NewHolder()->GetConfig().read().error().message, "no database");
}

TEST_F(ConfigRecordTest, ChangesAndWritesFromManyThreads) {
  auto holder = NewHolder();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      ConfigRecord& rec = holder->GetConfig();
      for (int i = 0; i < 50; ++i) {
        rec.With([](Config& c) {
          // The check and the increment share one With call. Split in two, another thread could
          // replace the list or lose a count in between.
          if (!c.Lotteries) c.Lotteries.emplace(1);
          ++c.Lotteries->front().Index;
        });
        // Each thread writes at 0, 10, 20, 30 and 40, so 20 writes overlap with changes made by
        // the others.
        if (i % 10 == 0) {
          ASSERT_TRUE(rec.Write());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The last write inside a thread comes at 40, after which it makes nine more changes; this write
  // stores them. The total is 4 threads times 50, or 200.
  ASSERT_TRUE(holder->GetConfig().Write());
  EXPECT_EQ(NewHolder()->GetConfig().Get().Lotteries->front().Index, 200);
}

}  // namespace
}  // namespace kvitra
