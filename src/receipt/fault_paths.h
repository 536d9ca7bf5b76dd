// JSON Pointers into the posted receipt, for the rules that name the field at fault.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvitra::receipt {

inline std::string SubReceiptPath(size_t sub, std::string_view field = {}) {
  std::string path = "/receipts/" + std::to_string(sub);
  if (!field.empty()) path.append("/").append(field);
  return path;
}

inline std::string ItemPath(size_t sub, size_t item, std::string_view field = {}) {
  return SubReceiptPath(sub, "items/" + std::to_string(item)) +
         (field.empty() ? std::string() : "/" + std::string(field));
}

inline std::string PaymentPath(size_t payment, std::string_view field = {}) {
  std::string path = "/payments/" + std::to_string(payment);
  if (!field.empty()) path.append("/").append(field);
  return path;
}

}  // namespace kvitra::receipt
