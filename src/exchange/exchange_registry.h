// The registry of exchange services: the rows of receiptexchange, checked before they are
// written, and the active ones in calling order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "db/database.h"
#include "db/entities.h"
#include "exchange/receipt_exchange.h"

namespace kvitra::exchange {

class ExchangeRegistry {
 public:
  ExchangeRegistry(db::DatabaseHolder& database, const Clock& clock)
      : database_(database), clock_(clock) {}

  // Every row, active or not, in the database's order.
  Result<std::vector<db::ReceiptExchangeEntity>> GetExchanges();
  // Creates the record (update false) or rewrites the one whose order is `old_order` (update
  // true). The first failing check decides the error, whose text is shown to the operator.
  Status SaveExchanges(const ReceiptExchange& exchange, uint64_t old_order, bool update);
  // Deleting an order that has no row succeeds.
  Status RemoveExchanges(uint64_t order);
  // The active services in ascending order. Every receipt asks, so the list is kept in memory
  // until this registry writes the table again; rows changed by other programs are seen after
  // a restart.
  Result<std::vector<db::ReceiptExchangeEntity>> getExchangers() EXCLUDES(active_mu_);

 private:
  // After every write, successful or not: the next receipt reads the table again.
  void ForgetActive() EXCLUDES(active_mu_);

  db::DatabaseHolder& database_;
  const Clock& clock_;
  Mutex active_mu_;
  std::optional<std::vector<db::ReceiptExchangeEntity>> active_ GUARDED_BY(active_mu_);
  // Counts the writes, so that a list read while one was made is not kept.
  uint64_t writes_ GUARDED_BY(active_mu_) = 0;
};

// The checks of a record that need no database, in their order; the first failure's text.
Status CheckExchangeFields(const ReceiptExchange& exchange);

}  // namespace kvitra::exchange
