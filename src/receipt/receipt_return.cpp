/*
 * Turns a return request into a sealed row that waits to be sent. The id is checked for length,
 * its merchant is found from its leading characters, and the request is encrypted and inserted;
 * exchange services are told last. A failure at one step ends the call before the next.
 */
#include "receipt/receipt_return.h"

#include <fmt/format.h>

#include "core/log.h"
#include "document/receipt_writer.h"
#include "receipt/stored_data.h"
#include "transmit/receipt_rows.h"

namespace kvitra::receipt {
namespace {

// The issuer's 15-character prefix, 5 digits of the day number, 5 of the running number and the
// 8-character terminal number.
constexpr std::size_t kReceiptIdLength = 33;

}  // namespace

Status ReceiptReturns::ProcessReturn(const ReceiptReturn& receipt_return) {
  // Must come before FindIssuerTin, which cuts fixed positions out of the id. Only the length is
  // tested here, not the characters.
  if (receipt_return.id.size() != kReceiptIdLength)
    return Refuse("RETURN_ID_INVALID", "/id", kBadReturnIdMessage);
  auto tin = FindIssuerTin(receipt_return.id);
  if (!tin) return Fail(tin.error());

  auto sealed = SealReceiptJson(d_.keys, ReceiptReturnToJson(receipt_return));
  if (!sealed) return Fail(sealed.error());
  // The prefix keeps this row's key apart from the sale's and makes a second return of the same id
  // collide. Unsent with no tries is the starting state.
  db::ReceiptEntity row{
      .Id = fmt::format("{}{}", transmit::kReturnIdPrefix, receipt_return.id),
      .MerchantTin = std::move(*tin),
      .Data = std::move(sealed->data),
      .Checksum = std::move(sealed->checksum),
      .Sent = false,
      .TryNum = 0,
      .Received = false,
      .Flag = transmit::kReturnFlag,
      .ErrorMsg = std::nullopt,
      .CreatedDate = d_.clock.Now(),
      .SentDate = std::nullopt,
  };
  auto database = d_.database.GetDatabase();
  if (!database) return Fail(database.error());
  if (Status inserted = (*database)->Insert(row); !inserted) {
    // The insert itself is the test for an earlier return, so two requests at once cannot both
    // pass it.
    if (inserted.error().kind == ErrorKind::kDuplicate)
      return Fail(Coded("RETURN_DUPLICATE",
                        fmt::format("receipt {} is already returned", receipt_return.id), "/id"));
    return Fail(inserted.error());
  }
  // Told only after the row is stored. The function may be empty, and calling an empty one would
  // throw.
  if (d_.tell_exchangers) d_.tell_exchangers(receipt_return.id, receipt_return.date);
  return {};
}

// For an id beginning 012345678901007 the first lookup tries 012345678901 and the second
// 12345678901. The refusal is given only when both lookups answer that there is no such merchant.
Result<std::string> ReceiptReturns::FindIssuerTin(std::string_view id) {
  const std::string_view twelve = id.substr(0, 12);
  log::Debug("Delete merchant 1: {}", twelve);
  auto found = d_.merchants.FindMerchant(twelve);
  if (found) return std::string(twelve);
  // A lookup that failed says nothing about the merchant.
  if (found.error().kind != ErrorKind::kNotFound) return Fail(found.error());
  // Eleven-digit TINs are written with a leading 0 in the id.
  const std::string_view eleven = id.substr(1, 11);
  log::Debug("Delete merchant 2: {}", eleven);
  found = d_.merchants.FindMerchant(eleven);
  if (found) return std::string(eleven);
  if (found.error().kind != ErrorKind::kNotFound) return Fail(found.error());
  return Refuse("RETURN_MERCHANT_UNKNOWN", "/id", kReturnIssuerUnknownMessage);
}

}  // namespace kvitra::receipt
