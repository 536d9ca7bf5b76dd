/*
 * Checks the records of exchange services, writes them to the database and hands out the active
 * ones. A save validates the record first, then inserts it or replaces the old row in a
 * transaction. Receipts get the active rows from a list in memory guarded by active_mu_; the
 * database is queried outside that lock. A write that has been attempted drops the list and raises
 * a counter, which keeps a query running at that moment from storing outdated rows.
 */
#include "exchange/exchange_registry.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/log.h"

namespace kvitra::exchange {
namespace {

constexpr std::string_view kOrderTaken =
    "Баримтын мэдээлэл солилцох сервисийн \"order\" давхацлаа.";
constexpr std::string_view kNameEmpty =
    "Баримтын мэдээлэл солилцох сервисийн \"name\" хоосон байна.";
constexpr std::string_view kTypeEmpty =
    "Баримтын мэдээлэл солилцох сервисийн \"type\" хоосон байна.";
constexpr std::string_view kTypeWrong =
    "Баримтын мэдээлэл солилцох сервисийн \"type\" буруу утга байна.";
constexpr std::string_view kStatusEmpty =
    "Баримтын мэдээлэл солилцох сервисийн \"status\" хоосон байна.";
constexpr std::string_view kStatusWrong =
    "Баримтын мэдээлэл солилцох сервисийн \"status\" буруу утга байна.";
constexpr std::string_view kUrlWrong =
    "Баримтын мэдээлэл солилцох сервисийн \"url\" буруу утга байна.";
// Exchange calls go out over HTTP only: another scheme (file, ftp) or a relative reference is
// refused when the service is registered, not at every receipt.
constexpr std::string_view kUrlNotHttp =
    "Баримтын мэдээлэл солилцох сервисийн \"url\" http эсвэл https хаяг байх ёстой.";
constexpr std::string_view kPaymentCode =
    "Баримтын мэдээлэл солилцох сервисийн төрөл PAYMENT нөхцөлд \"code\" талбарын утга заавал "
    "бөглөнө.";
constexpr std::string_view kCodeTaken = "Баримтын мэдээлэл солилцох сервисийн \"code\" давхацлаа.";

// An empty code counts as none, both in the PAYMENT check and in what is saved.
bool HasCode(const ReceiptExchange& e) { return e.code && !e.code->empty(); }

// Every column, the order included, of the row whose order is `old_order`: the row is replaced,
// and nothing is written when there is none.
Status ReplaceAt(db::Session& s, db::ReceiptExchangeEntity row, uint64_t old_order) {
  // The delete has to come first: the order is the key, and a record that keeps its order would
  // otherwise meet its own old row. Since the old row is then gone before the new one is in,
  // SaveExchanges runs both steps in one transaction.
  auto removed =
      s.Delete<db::ReceiptExchangeEntity>(db::Where("\"ordr\"=?", {db::Value(old_order)}));
  if (!removed) return Fail(removed.error());
  // An update of an order without a row ends as a success, with nothing inserted.
  if (*removed == 0) return {};
  return s.Insert(row);
}

}  // namespace

Status CheckExchangeFields(const ReceiptExchange& e) {
  if (e.name.empty()) return Fail(std::string(kNameEmpty), ErrorKind::kInvalidInput);
  if (e.type.empty()) return Fail(std::string(kTypeEmpty), ErrorKind::kInvalidInput);
  if (e.type != kTypeSendOnly && e.type != kTypeSendAndReceive && e.type != kTypePayment)
    return Fail(std::string(kTypeWrong), ErrorKind::kInvalidInput);
  if (e.status.empty()) return Fail(std::string(kStatusEmpty), ErrorKind::kInvalidInput);
  if (e.status != kStatusActive && e.status != kStatusInactive)
    return Fail(std::string(kStatusWrong), ErrorKind::kInvalidInput);
  if (e.exchangeUrl.empty()) return Fail(std::string(kUrlWrong), ErrorKind::kInvalidInput);
  auto url = boost::urls::parse_uri_reference(e.exchangeUrl);
  if (!url) {
    return Fail(fmt::format("{} {}", kUrlWrong, url.error().message()), ErrorKind::kInvalidInput);
  }
  if ((url->scheme_id() != boost::urls::scheme::http &&
       url->scheme_id() != boost::urls::scheme::https) ||
      url->encoded_host().empty()) {
    return Fail(std::string(kUrlNotHttp), ErrorKind::kNotAllowed);
  }
  if (e.type == kTypePayment && !HasCode(e))
    return Fail(std::string(kPaymentCode), ErrorKind::kInvalidInput);
  return {};
}

Result<std::vector<db::ReceiptExchangeEntity>> ExchangeRegistry::GetExchanges() {
  auto database = database_.GetDatabase();
  if (!database) return Fail(database.error());
  return (*database)->Select<db::ReceiptExchangeEntity>();
}

Result<std::vector<db::ReceiptExchangeEntity>> ExchangeRegistry::getExchangers() {
  uint64_t writes_before = 0;
  {
    MutexLock lock(active_mu_);
    // The caller gets a copy, so a later ForgetActive does not touch a list in use. An empty list
    // is kept as well and saves the query when no service is active.
    if (active_) return *active_;
    writes_before = writes_;
  }
  auto database = database_.GetDatabase();
  if (!database) return Fail(database.error());
  db::Query query("exchangestatus = ?", {db::Value(kStatusActive)});
  query.order_by = "\"ordr\" ASC";
  auto rows = (*database)->Select<db::ReceiptExchangeEntity>(query);
  if (!rows) return Fail(rows.error());
  MutexLock lock(active_mu_);
  // Example: the count was 4 when the query began and a save has made it 5. The rows may predate
  // that save, so this caller still gets them but they are not kept, and the next call queries
  // again.
  if (writes_ == writes_before) active_ = *rows;
  return rows;
}

void ExchangeRegistry::ForgetActive() {
  MutexLock lock(active_mu_);
  ++writes_;
  active_.reset();
}

Status ExchangeRegistry::SaveExchanges(const ReceiptExchange& e, uint64_t old_order, bool update) {
  auto database = database_.GetDatabase();
  if (!database) return Fail(database.error());
  if (!update) {
    auto taken = (*database)->Count<db::ReceiptExchangeEntity>(
        db::Where("\"ordr\"=?", {db::Value(e.order)}));
    if (!taken) return Fail(taken.error());
    if (*taken > 0) return Fail(std::string(kOrderTaken), ErrorKind::kDuplicate);
  }
  // For a new record the order is tested before the fields and the code after them, so a taken
  // order is reported even when the name is empty too.
  if (Status checked = CheckExchangeFields(e); !checked) return checked;
  if (!update && HasCode(e)) {
    auto taken =
        (*database)->Count<db::ReceiptExchangeEntity>(db::Where("code=?", {db::Value(*e.code)}));
    if (!taken) return Fail(taken.error());
    if (*taken > 0) return Fail(std::string(kCodeTaken), ErrorKind::kDuplicate);
  }

  std::optional<std::string> code;
  if (HasCode(e)) {
    log::Debug("Code is NOT NULL : {}", e.order);
    code = e.code;
  } else {
    log::Debug("Code is NULL : {}", e.order);
  }
  log::Debug("Exchage Code: {}", code.value_or("<nil>"));

  // The creation date is the time of this save, also when an existing record is rewritten.
  db::ReceiptExchangeEntity row{
      .Order = e.order,
      .Name = e.name,
      .Code = std::move(code),
      .Type = e.type,
      .ExchangeStatus = e.status,
      .ExchangeUrl = e.exchangeUrl,
      .TimeOut = e.timeOut,
      .CreatedDate = clock_.Now(),
  };
  Status saved =
      update
          ? (*database)->Transaction([&](db::Session& s) { return ReplaceAt(s, row, old_order); })
          : (*database)->Insert(row);
  // Has to follow the write. Dropped earlier, the list could be filled again with the old rows by
  // a receipt that queries in between, and the counter would not show it.
  ForgetActive();
  return saved;
}

Status ExchangeRegistry::RemoveExchanges(uint64_t order) {
  log::Info("Delete receipt exchange service: {}", order);
  auto database = database_.GetDatabase();
  if (!database) return Fail(database.error());
  auto done =
      (*database)->Delete<db::ReceiptExchangeEntity>(db::Where("\"ordr\"=?", {db::Value(order)}));
  // Comes before the result is looked at, so a failed delete drops the list as well.
  ForgetActive();
  if (!done) return Fail(done.error());
  return {};
}

}  // namespace kvitra::exchange
