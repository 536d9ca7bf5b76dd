// The registry of exchange services: the checks of a record in their order with their exact
// texts, and what is stored, listed, moved and removed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/exchange_env.h"

namespace kvitra::exchange {
namespace {

using testing::ExchangeEnvTest;

// Expected messages are compared whole against this text plus the case's ending, so its trailing
// space is part of the check.
constexpr std::string_view kPrefix = "Баримтын мэдээлэл солилцох сервисийн ";

class RegistryTest : public ExchangeEnvTest {};

// One way to spoil a valid record. The change is applied to a fresh record in the loop, so a case
// holds only the faults it makes itself.
struct SaveCase {
  std::string name;
  std::function<void(ReceiptExchange&)> change;
  std::string message;  // after the common prefix; a URL message is compared up to its end
};

TEST_F(RegistryTest, CreateChecksRunInOrderWithTheirTexts) {
  // This one stored record holds both order 1 and the code "TAKEN", which the first and last cases
  // collide with. It is inactive, so the last case shows that codes of inactive records count as
  // taken too.
  ReceiptExchange inactive = Service(1, "PAYMENT");
  inactive.status = "INACTIVE";
  inactive.code = "TAKEN";
  Add(inactive);

  const std::vector<SaveCase> cases = {
      {"order taken, all else wrong too",
       [](ReceiptExchange& e) {
         // Five fields are wrong at once, yet only the order message is expected: this pins the
         // check of the order ahead of the others.
         e.order = 1;
         e.name = e.type = e.status = e.exchangeUrl = "";
       },
       "\"order\" давхацлаа."},
      {"empty name", [](ReceiptExchange& e) { e.name = ""; }, "\"name\" хоосон байна."},
      {"empty type before bad status",
       [](ReceiptExchange& e) {
         e.type = "";
         e.status = "x";
       },
       "\"type\" хоосон байна."},
      {"type in lower case", [](ReceiptExchange& e) { e.type = "send_only"; },
       "\"type\" буруу утга байна."},
      {"empty status", [](ReceiptExchange& e) { e.status = ""; }, "\"status\" хоосон байна."},
      {"status in lower case", [](ReceiptExchange& e) { e.status = "active"; },
       "\"status\" буруу утга байна."},
      {"empty url", [](ReceiptExchange& e) { e.exchangeUrl = ""; }, "\"url\" буруу утга байна."},
      {"payment without code", [](ReceiptExchange& e) { e.type = "PAYMENT"; },
       "төрөл PAYMENT нөхцөлд \"code\" талбарын утга заавал бөглөнө."},
      {"payment with empty code",
       [](ReceiptExchange& e) {
         // For PAYMENT an empty code counts as a missing one and gets the same text.
         e.type = "PAYMENT";
         e.code = "";
       },
       "төрөл PAYMENT нөхцөлд \"code\" талбарын утга заавал бөглөнө."},
      {"code an inactive record holds", [](ReceiptExchange& e) { e.code = "TAKEN"; },
       "\"code\" давхацлаа."},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Order 2 is free, as only order 1 is stored, so no case but the first can fail on the order.
    ReceiptExchange e = Service(2);
    c.change(e);
    Status saved = registry_.SaveExchanges(e, 0, false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, std::string(kPrefix) + c.message);
  }
  EXPECT_EQ(Rows().size(), 1u);  // nothing written by a failed check
}

TEST_F(RegistryTest, MalformedUrlCarriesTheParsersText) {
  // Three ways to be malformed: a bad percent escape, an unclosed IPv6 bracket and a bare space.
  for (std::string url : {"http://h/%zz", "http://[::1/x", "a b"}) {
    SCOPED_TRACE(url);
    Status saved = registry_.SaveExchanges(Service(2, "SEND_ONLY", url), 0, false);
    ASSERT_FALSE(saved);
    const std::string head = std::string(kPrefix) + "\"url\" буруу утга байна. ";
    EXPECT_TRUE(saved.error().message.starts_with(head)) << saved.error().message;
    // Only the presence of further text after the head is required, so the parser's own wording
    // may change without breaking the test.
    EXPECT_GT(saved.error().message.size(), head.size());
  }
}

TEST_F(RegistryTest, OnlyHttpAddressesWithAHostAreTaken) {
  const std::string refused = std::string(kPrefix) + "\"url\" http эсвэл https хаяг байх ёстой.";
  for (std::string url : {"file:///etc/passwd", "ftp://h/x", "/local/path?a=1", "http:///x",
                          "http:x", "mailto:a@b"}) {
    SCOPED_TRACE(url);
    Status saved = registry_.SaveExchanges(Service(2, "SEND_ONLY", url), 0, false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, refused);
    EXPECT_EQ(saved.error().kind, ErrorKind::kNotAllowed);
  }
  // A scheme in capitals, a port and a bracketed IPv6 host are all accepted.
  Add(Service(3, "SEND_ONLY", "HTTPS://Service.example:8443/x"));
  Add(Service(4, "SEND_ONLY", "http://[::1]:9/x?a=1"));
  // An update is held to the same rule.
  EXPECT_FALSE(registry_.SaveExchanges(Service(3, "SEND_ONLY", "file:///etc/passwd"), 3, true));
  // The refused update must leave record 3 in place with its old address, so two rows remain.
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_NE(row.ExchangeUrl, "file:///etc/passwd");
}

TEST_F(RegistryTest, StoresNullCodeAndZeroTimeOutAsSent) {
  ReceiptExchange e = Service(4, "SEND_ONLY");
  // SEND_ONLY needs no code; the empty string sent here is read back as null, not as "".
  e.code = "";
  Add(e);
  ReceiptExchange with_code = Service(5, "PAYMENT");
  with_code.code = "CARD";
  with_code.timeOut = 1500;
  Add(with_code);

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The checks below go by index, so the rows are put in order here rather than relying on the
  // listing's own order.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.Order < b.Order; });
  EXPECT_EQ(rows[0].Code, std::nullopt);
  EXPECT_EQ(rows[0].TimeOut, 0u);  // not the column default
  EXPECT_EQ(rows[0].ExchangeStatus, "ACTIVE");
  EXPECT_EQ(rows[1].Code, "CARD");
  EXPECT_EQ(rows[1].TimeOut, 1500u);
  // The manual clock stands still unless advanced, which makes an exact comparison possible.
  EXPECT_EQ(rows[1].CreatedDate, clock_.Now());
}

// A damaged row (a time limit that is not a number) does not stop the listing.
TEST_F(RegistryTest, ADamagedRowStopsNoListing) {
  // The damaged row is the middle one, so a listing that stopped at it would lose row 3 and one
  // that skipped it would return two rows.
  for (uint64_t order : {1, 2, 3}) Add(Service(order, "SEND_ONLY"));
  auto db = database_.GetDatabase();
  ASSERT_TRUE(db);
  // The bad value is written by SQL directly, past the registry, whose records carry the time
  // limit as a number.
  ASSERT_TRUE(
      (*db)->Exec("UPDATE \"receiptexchange\" SET \"timeout\" = 'slow' WHERE \"ordr\" = 2"));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row.Name, "service-" + std::to_string(row.Order));
}

TEST_F(RegistryTest, UpdateMovesTheRecordAndChecksNoUniqueness) {
  ReceiptExchange a = Service(5, "PAYMENT");
  a.code = "A";
  Add(a);
  ReceiptExchange b = Service(6, "PAYMENT");
  b.code = "B";
  Add(b);
  // Without this step the creation time and the update time would be equal, and the CreatedDate
  // check below would prove nothing.
  clock_.Advance(std::chrono::hours(1));

  ReceiptExchange moved = a;
  moved.order = 7;
  moved.code = "B";  // another record's code: not checked on update
  moved.timeOut = 0;
  // The second argument is the order the row has now, the record carries the new one: rows 5 and 6
  // become 7 and 6, both with code "B".
  ASSERT_TRUE(registry_.SaveExchanges(moved, 5, true));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  auto seven = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.Order == 7; });
  ASSERT_NE(seven, rows.end());
  EXPECT_EQ(seven->Code, "B");
  // An update sets CreatedDate to the current time; the time of the first save is not kept.
  EXPECT_EQ(seven->CreatedDate, clock_.Now());

  // An old order with no row changes nothing; a new order another row holds is refused by the
  // key.
  EXPECT_TRUE(registry_.SaveExchanges(Service(8), 99, true));
  // Rows 6 and 7 exist at this point, so moving 7 to 6 collides.
  EXPECT_FALSE(registry_.SaveExchanges(Service(6), 7, true));
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(RegistryTest, ActiveServicesInAscendingOrderAndRemoval) {
  // Added as 3, 2, 1, so insertion order cannot pass for ascending order.
  Add(Service(3));
  ReceiptExchange off = Service(2);
  off.status = "INACTIVE";
  Add(off);
  Add(Service(1));

  auto active = registry_.getExchangers();
  ASSERT_TRUE(active) << active.error().message;
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].Order, 1u);
  EXPECT_EQ((*active)[1].Order, 3u);

  // The list is kept between receipts and follows every write of the registry.
  auto orders = [&] {
    // A failed call gives an empty list, which matches none of the expected ones, so it still
    // shows up as a failure.
    std::vector<uint64_t> out;
    for (const auto& row :
         registry_.getExchangers().value_or(std::vector<db::ReceiptExchangeEntity>{}))
      out.push_back(row.Order);
    return out;
  };
  EXPECT_EQ(orders(), (std::vector<uint64_t>{1, 3}));
  // Removing an order that has no row succeeds and leaves the list as it was.
  EXPECT_TRUE(registry_.RemoveExchanges(99));
  EXPECT_TRUE(registry_.RemoveExchanges(3));
  EXPECT_EQ(orders(), (std::vector<uint64_t>{1}));
  // Row 1 and the inactive row 2 remain; the full listing includes inactive records, the active
  // list does not.
  EXPECT_EQ(Rows().size(), 2u);
  // Old and new order are the same here, so the row stays in place and only its contents change.
  ASSERT_TRUE(registry_.SaveExchanges(Service(2), 2, true));  // the inactive one, now active
  EXPECT_EQ(orders(), (std::vector<uint64_t>{1, 2}));
  Add(Service(5));
  EXPECT_EQ(orders(), (std::vector<uint64_t>{1, 2, 5}));
  // A refused write changes nothing.
  EXPECT_FALSE(registry_.SaveExchanges(Service(5), 0, false));
  // Order 5 is already taken, so the create fails and 5 must still appear just once.
  EXPECT_EQ(orders(), (std::vector<uint64_t>{1, 2, 5}));
}

}  // namespace
}  // namespace kvitra::exchange
