// The registry of exchange services: the rows of receiptexchange, checked before they are
// written, and the active ones in calling order.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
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
  // Creates the record (update false) or rewrites the one whose order is `oldOrder` (update
  // true). The first failing check decides the error, whose text is shown to the operator.
  Status SaveExchanges(const ReceiptExchange& exchange, uint64_t oldOrder, bool update);
  // Deleting an order that has no row succeeds.
  Status RemoveExchanges(uint64_t order);
  // The active services in ascending order.
  Result<std::vector<db::ReceiptExchangeEntity>> getExchangers();

 private:
  db::DatabaseHolder& database_;
  const Clock& clock_;
};

// The checks of a record that need no database, in their order; the first failure's text.
Status CheckExchangeFields(const ReceiptExchange& exchange);

}  // namespace kvitra::exchange
