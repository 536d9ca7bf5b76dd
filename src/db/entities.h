// The records that map one row of each table of the local database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "db/schema.h"

namespace kvitra::db {

struct ConfigEntity {
  std::string Code;
  std::string Data;
  static std::string_view TableName() { return "config"; }
};

struct DistrictCodeEntity {
  std::string Code;
  std::string Name;
  static std::string_view TableName() { return "districtcode"; }
  friend bool operator==(const DistrictCodeEntity&, const DistrictCodeEntity&) = default;
};

struct SequenceEntity {
  std::string Id;
  uint64_t Value = 0;
  uint64_t RefreshTime = 0;  // seconds since 1970-01-01 UTC
  static std::string_view TableName() { return "seq"; }
};

struct CheckReceiptEntity {
  std::string Id;
  std::string ReceiptId;
  int64_t LotteryID = 0;
  bool LotteryStatus = false;
  TimePoint Date{};
  static std::string_view TableName() { return "checkreceipt"; }
};

struct CustomerEntity {
  std::string Tin;
  std::string MerchantTin;
  std::string Name;
  bool VatPayer = false;
  std::string Checksum;
  static std::string_view TableName() { return "customer"; }
};

struct MerchantEntity {
  std::string Tin;
  std::string Name;
  bool VatPayer = false;
  std::string Checksum;
  std::vector<CustomerEntity> Customers;  // rows of customer with this merchanttin; no column
  static std::string_view TableName() { return "merchant"; }
};

struct BankAccountEntity {
  uint64_t Id = 0;  // 0: the database assigns the next number on insert
  std::string MerchantTin;
  std::string AccountNo;
  std::string AccountName;
  uint64_t BankId = 0;
  std::string BankName;
  std::string BankCode;
  std::string IBan;
  static std::string_view TableName() { return "bankaccount"; }
};

struct ReceiptExchangeEntity {
  uint64_t Order = 0;
  std::string Name;
  std::optional<std::string> Code;
  std::string Type;
  std::string ExchangeStatus;
  std::string ExchangeUrl;
  uint64_t TimeOut = 0;  // column default 30000; the registry stores 0 as sent
  TimePoint CreatedDate{};
  static std::string_view TableName() { return "receiptexchange"; }
};

struct ProductEntity {
  std::string BarCode;
  std::string BarCodeType;
  std::string CategoryCode;
  std::string Name;
  std::string Description;
  std::string MeasureUnit;
  std::string Manufacturer;
  std::string Country;
  std::string Details;
  static std::string_view TableName() { return "product"; }
};

struct ReceiptEntity {
  std::string Id;
  std::string MerchantTin;
  std::string Data;
  std::string Checksum;
  bool Sent = false;
  int32_t TryNum = 0;
  bool Received = false;
  int32_t Flag = 0;
  std::optional<std::string> ErrorMsg;
  TimePoint CreatedDate{};
  std::optional<TimePoint> SentDate;
  static std::string_view TableName() { return "receipt"; }
};

// The answer given to a sale posted with an Idempotency-Key, kept so that a retry of the same
// post gets the same receipt back.
struct RetryKeyEntity {
  std::string Key;
  std::string ReceiptId;
  std::string RequestHash;  // SHA-256 of the posted body
  std::string Data;         // the answer, sealed as a stored receipt is
  std::string Checksum;
  TimePoint CreatedDate{};
  static std::string_view TableName() { return "retrykey"; }
};

// The column description of each record (entities.cpp).
template <>
const Schema<ConfigEntity>& SchemaOf<ConfigEntity>();
template <>
const Schema<DistrictCodeEntity>& SchemaOf<DistrictCodeEntity>();
template <>
const Schema<SequenceEntity>& SchemaOf<SequenceEntity>();
template <>
const Schema<CheckReceiptEntity>& SchemaOf<CheckReceiptEntity>();
template <>
const Schema<MerchantEntity>& SchemaOf<MerchantEntity>();
template <>
const Schema<CustomerEntity>& SchemaOf<CustomerEntity>();
template <>
const Schema<BankAccountEntity>& SchemaOf<BankAccountEntity>();
template <>
const Schema<ReceiptExchangeEntity>& SchemaOf<ReceiptExchangeEntity>();
template <>
const Schema<ProductEntity>& SchemaOf<ProductEntity>();
template <>
const Schema<ReceiptEntity>& SchemaOf<ReceiptEntity>();
template <>
const Schema<RetryKeyEntity>& SchemaOf<RetryKeyEntity>();

// Every table, in the order they are brought up to date (merchant before customer, whose
// foreign key points at it).
const std::vector<const TableDef*>& AllTables();

}  // namespace kvitra::db
