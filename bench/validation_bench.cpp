// The checks after the exchange services on one typical consumer receipt (two sub-receipts,
// five items, a card payment) over SQLite with registered merchants and district codes. The
// floor is writing the same receipt as JSON, which every receipt road does at least twice.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "config/condition.h"
#include "config/config_record.h"
#include "config/merchants.h"
#include "core/http_client.h"
#include "crypto/db_config_rows.h"
#include "crypto/key_holder.h"
#include "db/database.h"
#include "db/entities.h"
#include "document/receipt_reader.h"
#include "document/receipt_writer.h"
#include "receipt/validation.h"
#include "support/key_material.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

using namespace kvitra;

// The receipt text below spells these digits out itself, so both must change together or the rows
// Terminal inserts no longer match the receipt's merchant.
constexpr std::string_view kTin = "37900846788";

// `amounts` is a ready fragment of JSON members without outer commas; it goes in last, straight
// before the closing brace.
std::string Item(int n, std::string_view amounts) {
  return R"({"name":"Item )" + std::to_string(n) +
         R"( <500g>","barCode":"4006381333931","barCodeType":"GS1","classificationCode":"2211100",)"
         R"("taxProductCode":"305","measureUnit":"pcs","qty":1,"unitPrice":112,)" +
         std::string(amounts) + "}";
}

// The amounts add up at each level: three items of 112 make 336 with VAT 30 and city tax 6, two of
// 102 make 204 with city tax 4, and together they give 540, 30 and 10. The card payment is the
// same 540, so a changed item must be carried through to its sub-receipt, the receipt and the
// payment.
std::string TypicalReceipt() {
  const std::string vat = R"("totalAmount":112,"totalVAT":10,"totalCityTax":2)";
  const std::string free = R"("totalAmount":102,"totalVAT":0,"totalCityTax":2)";
  std::string sub1 = R"({"id":"S1","totalAmount":336,"taxType":"VAT_ABLE","items":[)" +
                     Item(1, vat) + "," + Item(2, vat) + "," + Item(3, vat) +
                     R"(],"merchantTin":"37900846788","totalVAT":30,"totalCityTax":6,)"
                     R"("data":{"location":[{"ipAddress":"10.0.0.1","locationType":"GPS",)"
                     R"("latitude":"47.918873","longitude":"106.917701"}]}})";
  std::string sub2 = R"({"id":"S2","totalAmount":204,"taxType":"VAT_FREE","items":[)" +
                     Item(4, free) + "," + Item(5, free) +
                     R"(],"merchantTin":"37900846788","totalVAT":0,"totalCityTax":4})";
  return R"({"totalAmount":540,"totalVAT":30,"totalCityTax":10,"branchNo":"001",)"
         R"("districtCode":"3501","merchantTin":"37900846788","posNo":"1","consumerNo":"",)"
         R"("type":"B2C_RECEIPT","receipts":[)" +
         sub1 + "," + sub2 +
         R"(],"payments":[{"code":"PAYMENT_CARD","paidAmount":540,"status":"PAID",)"
         R"("data":{"rrn":"000123456789","easy":false}}],"data":{"cashier":"A"},"easy":false})";
}

// A registered terminal's database with the merchant (its own customer row a VAT payer), the
// district code and the payment types the receipt uses.
struct Terminal {
  // Each holder is built from earlier ones, so the order is fixed: settings, database, rows, keys,
  // then config and the stores. A failed key or insert is recorded in `ok`, not thrown, so the
  // caller has to test it before timing anything.
  Terminal() {
    const std::string transport = dir.Write("transport.der", km.transport_der);
    const std::string ini =
        dir.Write("kvitra.ini", "[General]\nveskoUrl=http://127.0.0.1:1/\nworkDir=" + dir.str() +
                                    "\ntransportKeyFile=" + transport +
                                    "\n[db]\ndriver=QSQLITE\nname=kvitra.db\n");
    settings = SettingsSource::ForFile(ini);
    database = std::make_unique<db::DatabaseHolder>(settings);
    rows = std::make_unique<DbConfigRows>(*database);
    keys = std::make_unique<KeyHolder>(settings, *rows);
    const bool keyed = keys->SetMasterKey(km.master.id, km.master.enced_key, km.master.key_hash,
                                          km.master.encedHash) &&
                       keys->SetWorkingKey(km.working.id, km.working.enced_key, km.working.key_hash,
                                           km.working.encedHash);
    config = std::make_unique<ConfigHolder>(settings, *rows, *keys);
    config->GetConfig().With([](Config& c) {
      c.PosID = 7;
      c.PaymentTypes = std::vector<PaymentType>{{"CASH", "Cash"}, {"PAYMENT_CARD", "Card"}};
    });
    merchants = std::make_unique<MerchantStore>(*database, *keys, http);
    condition = std::make_unique<ConditionStore>(*rows, *keys);

    auto db = *database->GetDatabase();
    db::MerchantEntity merchant{std::string(kTin), "Shop", true, "", {}};
    // The checksum is calculated while its field is still empty, then stored in the same row. A
    // failed calculation gives an empty string, which the `ok` expression below counts as a failed
    // set-up.
    merchant.Checksum = merchants->calcMerchantCheckSum(merchant).value_or("");
    db::CustomerEntity customer{std::string(kTin), std::string(kTin), "Shop", true, ""};
    customer.Checksum = merchants->calcCustomerCheckSum(customer).value_or("");
    db::DistrictCodeEntity district{"3501", "District"};
    // The chain stops at the first failure, so the rows after it are not inserted.
    ok = keyed && !merchant.Checksum.empty() && db->Insert(merchant) && db->Insert(customer) &&
         db->Insert(district) && condition->WriteCondition(Condition{});
    validator = std::make_unique<receipt::ReceiptValidator>(
        receipt::ReceiptValidator::Deps{.clock = clock,
                                        .settings = settings,
                                        .config = *config,
                                        .database = *database,
                                        .merchants = *merchants,
                                        .condition = *condition});
  }

  // Members are destroyed in reverse order, so the validator goes before the stores it was given,
  // those before the database, and the directory holding the database file last.
  testing::TempDir dir;
  testing::KeyMaterial km = testing::MakeKeyMaterial();
  testing::ManualClock clock;
  HttpClient http;
  // Only a first value: the ini file has to be written before it can be read, and the constructor
  // replaces this before building anything from it.
  SettingsSource settings = SettingsSource::ForFile("");
  std::unique_ptr<db::DatabaseHolder> database;
  std::unique_ptr<DbConfigRows> rows;
  std::unique_ptr<KeyHolder> keys;
  std::unique_ptr<ConfigHolder> config;
  std::unique_ptr<MerchantStore> merchants;
  std::unique_ptr<ConditionStore> condition;
  std::unique_ptr<receipt::ReceiptValidator> validator;
  bool ok = false;
};

// Parsing stays outside the loop, so only the writing is timed.
void WriteReceipt(benchmark::State& state) {
  const Receipt receipt = *ParseReceipt(TypicalReceipt());
  for (auto _ : state) {
    std::string json = ReceiptToJson(receipt);
    benchmark::DoNotOptimize(json);
  }
}

void ValidateAfterExchange(benchmark::State& state) {
  Terminal terminal;
  Receipt receipt = *ParseReceipt(TypicalReceipt());
  if (!terminal.ok) {
    state.SkipWithError("terminal set-up failed");
    return;
  }
  for (auto _ : state) {
    // A new lookup for each iteration keeps one receipt's lookup from serving the next, and making
    // it is part of the measured time.
    MerchantLookup lookup = terminal.validator->NewLookup();
    Status s = terminal.validator->validateAfterExchange(receipt, lookup);
    // SkipWithError does not leave the loop by itself, hence the break; a single refused receipt
    // fails the whole benchmark.
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      break;
    }
  }
}

BENCHMARK(WriteReceipt);
BENCHMARK(ValidateAfterExchange);

}  // namespace

BENCHMARK_MAIN();
