// What tills were told while the program was cut off again and again (killed, or its power cut),
// and the checks made on the folder afterwards: every receipt answered 200 is on disk and opens
// to the answered document, is answered again unchanged when posted again with its
// Idempotency-Key, and no id or lottery number is handed out twice or goes back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/lottery_pool.h"
#include "core/json_reader.h"
#include "crypto/digest.h"
#include "db/entities.h"
#include "receipt/stored_data.h"
#include "support/http_test_client.h"
#include "support/sample_receipts.h"
#include "support/service_process.h"

namespace kvitra::testing {

// The seed of the cut moments: KVITRA_CRASH_SEED, or a fresh one.
inline uint64_t CrashSeed() {
  const char* fixed = std::getenv("KVITRA_CRASH_SEED");
  return fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
}

inline std::string CrashSeedTrace(uint64_t seed) {
  return "seed " + std::to_string(seed) + " (rerun with KVITRA_CRASH_SEED=" + std::to_string(seed) +
         ")";
}

// A registered terminal that draws lottery numbers, stopped.
inline Status RegisterAndDeliver(ServiceProcess& service) {
  if (Status started = service.Start(); !started) return started;
  if (Status registered = service.Register(); !registered)
    return Fail(registered.error().message + "\n" + service.Output());
  service.Kill();
  return service.MarkDelivered();
}

// Running number digits within an id: after the 15-character prefix and the 5-digit day.
constexpr size_t kCounterKeySize = 20;
constexpr size_t kRunningNumberSize = 5;

// What one receipt hands out: its ids and its lottery number.
struct Issued {
  std::string id;
  std::vector<std::string> sub_ids;
  std::string lottery;
};

inline Issued IssuedBy(const JsonNode& receipt) {
  Issued issued;
  if (const JsonNode* id = receipt.Find("id")) issued.id = id->StringValue();
  if (const JsonNode* subs = receipt.Find("receipts"); subs && subs->IsArray()) {
    for (const JsonNode& sub : subs->Elements())
      if (const JsonNode* id = sub.Find("id")) issued.sub_ids.push_back(id->StringValue());
  }
  if (const JsonNode* lottery = receipt.Find("lottery")) issued.lottery = lottery->StringValue();
  return issued;
}

// The answer's text without its QR text: what the stored JSON must be.
inline std::string WithoutQrText(std::string answer) {
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  const std::string key = "\"qrData\":\"";
  const size_t at = answer.find(key);
  if (at == std::string::npos) return answer;
  size_t end = answer.find('"', at + key.size()) + 1;
  size_t begin = at;
  if (answer[end] == ',')
    ++end;
  else if (answer[begin - 1] == ',')
    --begin;
  return answer.erase(begin, end - begin);
}

struct Answered {
  int round = 0;
  std::string key;  // the post's Idempotency-Key
  std::string body;
};

inline HttpAnswer PostSale(HttpTestClient& client, const std::string& key) {
  return client.Request("POST", "/rest/receipt", testing::TypicalSaleJson(),
                        {{"Content-Type", "application/json"}, {"Idempotency-Key", key}});
}

// Posts the typical sale over one keep-alive connection until the program goes away (or `stop`
// is set), each post with a key of its own.
inline void PostUntilGone(uint16_t port, int round, int till, std::mutex& mu,
                          std::vector<Answered>& answered, std::vector<std::string>& failures,
                          std::atomic<bool>& started, const std::atomic<bool>* stop = nullptr) {
  HttpTestClient client(port);
  for (int n = 0; !stop || !*stop; ++n) {
    std::string key = "round-" + std::to_string(round) + "/till-" + std::to_string(till) + "/" +
                      std::to_string(n);
    HttpAnswer a = PostSale(client, key);
    started = true;
    if (a.status == 0) return;  // killed
    std::lock_guard lock(mu);
    if (a.status == 200)
      answered.push_back({round, std::move(key), std::move(a.body)});
    else
      failures.push_back(std::to_string(a.status) + " " + a.body);
  }
}

// Position of each number of a range in its scrambled order.
inline std::map<int64_t, int64_t> PositionsOf(const Lottery& range) {
  std::map<int64_t, int64_t> positions;
  for (int64_t i = 0; i < kLotteryModulus; ++i) {
    const int64_t value = LotteryPositionValue(range, i);
    if (value < kLotteryRangeSize) positions[range.StartIndex + value] = i;
  }
  return positions;
}

// Posts again every acknowledged sale with its key, on the running program: each gets its first
// answer and no new sale. Then one new sale, recorded as answered in `round`.
inline void ExpectAnsweredAgainUnchanged(ServiceProcess& service, std::vector<Answered>& answered,
                                         int round) {
  HttpTestClient client(service.Port());
  // Every acknowledged post, posted again, gets its first answer and no new sale. The first
  // difference is shown whole, the rest counted.
  size_t differing = 0;
  for (const Answered& earlier : answered) {
    HttpAnswer again = PostSale(client, earlier.key);
    if (again.status == 200 && again.body == earlier.body) continue;
    if (differing++ == 0) {
      EXPECT_EQ(again.status, 200) << earlier.key << ": " << again.body << again.error;
      EXPECT_EQ(again.body, earlier.body) << earlier.key;
    }
  }
  EXPECT_EQ(differing, 0u) << "of " << answered.size() << " acknowledged posts";
  HttpAnswer a = PostSale(client, "after the crashes");
  ASSERT_EQ(a.status, 200) << a.body << a.error;
  answered.push_back({round, "after the crashes", std::move(a.body)});
}

// Opens the stopped program's folder: every stored row opens, every answered receipt is stored
// as answered, nothing is handed out twice, and the rounds' numbers only go up.
inline void ExpectNothingLostOrRepeated(ServiceProcess& service,
                                        const std::vector<Answered>& answered, int rounds) {
  auto state = service.OpenState();
  auto db = state->database.GetDatabase();
  ASSERT_TRUE(db) << db.error().message;
  auto rows = (*db)->Select<db::ReceiptEntity>();
  ASSERT_TRUE(rows) << rows.error().message;

  // Every stored row opens to its text; together they are every receipt handed out, answered
  // or cut off by a kill before its answer.
  std::map<std::string, Issued> stored;
  for (const db::ReceiptEntity& row : *rows) {
    auto text = receipt::OpenStoredData(row.Data, row.Checksum, state->keys);
    ASSERT_TRUE(text) << row.Id << ": " << text.error().message;
    EXPECT_EQ(HashMD5Hex(*text), row.Checksum) << row.Id;
    auto doc = ParseJson(*text);
    ASSERT_TRUE(doc) << *text;
    stored[row.Id] = IssuedBy(doc->Root());
  }

  std::map<std::string, const Issued*> owner_of;  // every id and lottery number: its receipt
  auto claim = [&](const std::string& what, const Issued& by) {
    auto [it, fresh] = owner_of.emplace(what, &by);
    EXPECT_TRUE(fresh || it->second->id == by.id)
        << what << " handed out to " << it->second->id << " and " << by.id;
  };
  std::vector<Issued> answered_issued;
  answered_issued.reserve(answered.size());
  for (const Answered& a : answered) {
    auto doc = ParseJson(a.body);
    ASSERT_TRUE(doc) << a.body;
    const Issued& issued = answered_issued.emplace_back(IssuedBy(doc->Root()));
    ASSERT_FALSE(issued.lottery.empty()) << a.body;
    auto row = std::find_if(rows->begin(), rows->end(),
                            [&](const db::ReceiptEntity& r) { return r.Id == issued.id; });
    ASSERT_NE(row, rows->end()) << "answered 200 but not stored: " << issued.id;
    EXPECT_EQ(*receipt::OpenStoredData(row->Data, row->Checksum, state->keys),
              WithoutQrText(a.body));
  }
  for (const auto& [id, issued] : stored) {
    claim(issued.id, issued);
    for (const std::string& sub : issued.sub_ids) claim(sub, issued);
    if (!issued.lottery.empty()) claim(issued.lottery, issued);
  }
  for (const Issued& issued : answered_issued) {
    claim(issued.id, issued);
    for (const std::string& sub : issued.sub_ids) claim(sub, issued);
    claim(issued.lottery, issued);
  }

  // Nothing goes back after a restart: every running number and lottery position of a round
  // lies above all those of the rounds before it, and the stored pool position above them all.
  // A fast run can use up the first range of numbers (its draw order is gone with it): the
  // positions are those of the range drawn from now; numbers of a range used up before are
  // checked for repeats above only.
  const Config config = state->config.GetConfig().Get();
  ASSERT_TRUE(config.Lotteries && !config.Lotteries->empty());
  auto active = std::find_if(config.Lotteries->begin(), config.Lotteries->end(),
                             [](const Lottery& l) { return l.Active; });
  ASSERT_NE(active, config.Lotteries->end());
  const Lottery& range = *active;
  const std::map<int64_t, int64_t> positions = PositionsOf(range);
  std::map<std::string, int64_t> highest_running;  // by counter (prefix and day)
  int64_t highest_position = -1;
  for (int round = 0; round <= rounds; ++round) {
    std::map<std::string, int64_t> round_running;
    int64_t round_position = -1;
    for (size_t i = 0; i < answered.size(); ++i) {
      if (answered[i].round != round) continue;
      const Issued& issued = answered_issued[i];
      std::vector<std::string> ids = issued.sub_ids;
      ids.push_back(issued.id);
      for (const std::string& id : ids) {
        const std::string counter = id.substr(0, kCounterKeySize);
        const int64_t running = std::stoll(id.substr(kCounterKeySize, kRunningNumberSize));
        if (auto before = highest_running.find(counter); before != highest_running.end()) {
          EXPECT_GT(running, before->second) << id << " in round " << round;
        }
        round_running[counter] = std::max(round_running[counter], running);
      }
      if (!issued.lottery.starts_with(range.Prefix + " ")) continue;
      auto position = positions.find(std::stoll(issued.lottery.substr(range.Prefix.size() + 1)));
      ASSERT_NE(position, positions.end()) << issued.lottery;
      EXPECT_GT(position->second, highest_position) << issued.lottery << " in round " << round;
      round_position = std::max(round_position, position->second);
    }
    for (const auto& [counter, running] : round_running)
      highest_running[counter] = std::max(highest_running[counter], running);
    highest_position = std::max(highest_position, round_position);
  }
  EXPECT_GT(range.Index, highest_position);
  EXPECT_GT(answered.size(), static_cast<size_t>(rounds)) << "too few receipts to prove anything";
}

}  // namespace kvitra::testing
