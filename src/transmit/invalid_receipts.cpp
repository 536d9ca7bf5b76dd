// Rows the central server rejected: listed for the operator and resent one at a time.
#include "core/log.h"
#include "transmit/transmission.h"

namespace kvitra::transmit {

Result<std::vector<db::ReceiptEntity>> Transmission::GetInvalidReceipt() {
  auto db = p_.database.GetDatabase();
  if (!db) return Fail(db.error());
  return ReadRejected(**db);
}

// The row is read, sent and given back its kind flag without holding a database transaction
// open across the request: the one SQLite connection would otherwise stall every receipt for
// as long as the central server takes. The send lock keeps other senders away, and the flag is
// restored only while the row is still rejected.
Status Transmission::SendInvalidReceipt(std::string_view id) {
  MutexLock lock(send_mu_);
  auto db = p_.database.GetDatabase();
  if (!db) return Fail(db.error());
  auto row = FindRejected(**db, id);
  if (!row) {
    if (row.error().kind == ErrorKind::kNotFound)
      return Fail(std::string(kRejectedNotFoundMessage), ErrorKind::kNotFound);
    return Fail(row.error());
  }
  if (auto sent = sendSingleReceipt(*row, /*bank=*/false); !sent) return sent;
  auto restored = RestoreKindFlag(**db, id);
  if (!restored) return Fail(restored.error());
  if (*restored == 0) return Fail(std::string(kRejectedNotFoundMessage), ErrorKind::kNotFound);
  return {};
}

}  // namespace kvitra::transmit
