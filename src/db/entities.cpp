/*
 * Builds the column descriptions that tie each record type to its table and lists them for whoever
 * brings the database up to date. A schema is a function-local static filled by a lambda on the
 * first call, which C++ guards against concurrent callers, and is shared as const after that. The
 * order of the Column calls is the contract: ToValues and FromValues match values to fields by
 * position, so a select has to return its columns in the same order. A column's type and
 * nullability come from the member's C++ type, so changing a field in the record changes its
 * column.
 */
#include "db/entities.h"

namespace kvitra::db {

// Size counts characters, so a code holds at most 16. AlwaysText keeps data declared as text on
// every engine, whatever the type otherwise chosen for an unsized string.
template <>
const Schema<ConfigEntity>& SchemaOf<ConfigEntity>() {
  static const Schema<ConfigEntity> s = [] {
    Schema<ConfigEntity> t("config");
    t.Column("code", &ConfigEntity::Code).Size(16).Key();
    t.Column("data", &ConfigEntity::Data).AlwaysText();
    return t;
  }();
  return s;
}

template <>
const Schema<DistrictCodeEntity>& SchemaOf<DistrictCodeEntity>() {
  static const Schema<DistrictCodeEntity> s = [] {
    Schema<DistrictCodeEntity> t("districtcode");
    t.Column("code", &DistrictCodeEntity::Code).Size(4).Key();
    t.Column("name", &DistrictCodeEntity::Name).Size(256);
    return t;
  }();
  return s;
}

// Both numbers are uint64_t and travel as signed 64-bit integers, so they must stay below 2^63.
// The refresh time is a plain count of seconds, not a date-time column.
template <>
const Schema<SequenceEntity>& SchemaOf<SequenceEntity>() {
  static const Schema<SequenceEntity> s = [] {
    Schema<SequenceEntity> t("seq");
    t.Column("id", &SequenceEntity::Id).Key();
    t.Column("value", &SequenceEntity::Value);
    t.Column("refreshtime", &SequenceEntity::RefreshTime);
    return t;
  }();
  return s;
}

// Column names differ from the members here: LotteryStatus is stored in lottery as 0 or 1, and
// Date in check_date.
template <>
const Schema<CheckReceiptEntity>& SchemaOf<CheckReceiptEntity>() {
  static const Schema<CheckReceiptEntity> s = [] {
    Schema<CheckReceiptEntity> t("checkreceipt");
    t.Column("id", &CheckReceiptEntity::Id).Key();
    t.Column("receipt_id", &CheckReceiptEntity::ReceiptId);
    t.Column("lottery_id", &CheckReceiptEntity::LotteryID);
    t.Column("lottery", &CheckReceiptEntity::LotteryStatus);
    t.Column("check_date", &CheckReceiptEntity::Date);
    return t;
  }();
  return s;
}

// Customers has no column, so FromValues leaves it empty and a caller that needs it has to read
// the customer rows separately.
template <>
const Schema<MerchantEntity>& SchemaOf<MerchantEntity>() {
  static const Schema<MerchantEntity> s = [] {
    Schema<MerchantEntity> t("merchant");
    t.Column("tin", &MerchantEntity::Tin).Key();
    t.Column("name", &MerchantEntity::Name).Size(256);
    t.Column("vatPayer", &MerchantEntity::VatPayer);
    t.Column("checksum", &MerchantEntity::Checksum);
    return t;
  }();
  return s;
}

// Two Key calls make one composite key, and KeyIndexes gives {0, 1}. The same tin can therefore
// appear once under each merchant, and an update or upsert has to match both columns.
template <>
const Schema<CustomerEntity>& SchemaOf<CustomerEntity>() {
  static const Schema<CustomerEntity> s = [] {
    Schema<CustomerEntity> t("customer");
    t.Column("tin", &CustomerEntity::Tin).Key();
    // References takes the name of the column it is chained to, recording merchanttin ->
    // merchant.tin. The merchant table must exist before this one is created.
    t.Column("merchanttin", &CustomerEntity::MerchantTin).Key().References("merchant", "tin");
    t.Column("name", &CustomerEntity::Name).Size(256);
    t.Column("vatPayer", &CustomerEntity::VatPayer);
    t.Column("checksum", &CustomerEntity::Checksum);
    return t;
  }();
  return s;
}

template <>
const Schema<BankAccountEntity>& SchemaOf<BankAccountEntity>() {
  static const Schema<BankAccountEntity> s = [] {
    Schema<BankAccountEntity> t("bankaccount");
    // An Id of 0 asks the database for the next number, which Schema::Set can write back into the
    // record through this column's index, 0.
    t.Column("id", &BankAccountEntity::Id).Key().Generated();
    t.Column("merchanttin", &BankAccountEntity::MerchantTin);
    t.Column("accountno", &BankAccountEntity::AccountNo);
    t.Column("accountname", &BankAccountEntity::AccountName);
    t.Column("bankid", &BankAccountEntity::BankId);
    t.Column("bankname", &BankAccountEntity::BankName);
    t.Column("bankcode", &BankAccountEntity::BankCode);
    t.Column("iban", &BankAccountEntity::IBan);
    return t;
  }();
  return s;
}

template <>
const Schema<ReceiptExchangeEntity>& SchemaOf<ReceiptExchangeEntity>() {
  static const Schema<ReceiptExchangeEntity> s = [] {
    Schema<ReceiptExchangeEntity> t("receiptexchange");
    t.Column("ordr", &ReceiptExchangeEntity::Order).Key();
    t.Column("name", &ReceiptExchangeEntity::Name);
    t.Column("code", &ReceiptExchangeEntity::Code);
    t.Column("type", &ReceiptExchangeEntity::Type);
    t.Column("exchangestatus", &ReceiptExchangeEntity::ExchangeStatus);
    t.Column("exchangeurl", &ReceiptExchangeEntity::ExchangeUrl);
    // The default serves only rows inserted without this column. A record whose TimeOut was never
    // set yields 0 from ToValues, not 30000.
    t.Column("timeout", &ReceiptExchangeEntity::TimeOut).Default(30000);
    t.Column("createddate", &ReceiptExchangeEntity::CreatedDate);
    return t;
  }();
  return s;
}

// Texts without Size are unbounded. Mixed-case names such as barCodeType must be spelled exactly
// so in a quoted condition, because PostgreSQL keeps the case of quoted identifiers.
template <>
const Schema<ProductEntity>& SchemaOf<ProductEntity>() {
  static const Schema<ProductEntity> s = [] {
    Schema<ProductEntity> t("product");
    t.Column("barcode", &ProductEntity::BarCode).Size(128).Key();
    t.Column("barCodeType", &ProductEntity::BarCodeType).Size(32);
    t.Column("categoryCode", &ProductEntity::CategoryCode).Size(16);
    t.Column("name", &ProductEntity::Name);
    t.Column("description", &ProductEntity::Description);
    t.Column("measureUnit", &ProductEntity::MeasureUnit).Size(128);
    t.Column("manufacturer", &ProductEntity::Manufacturer);
    t.Column("country", &ProductEntity::Country).Size(256);
    t.Column("details", &ProductEntity::Details);
    return t;
  }();
  return s;
}

// ErrorMsg and SentDate are optional members, which makes their columns nullable: NULL reads back
// as nullopt, while a NULL in any other column would read as that type's empty value. In the
// index, createddate comes last so that entries with equal flag and sent lie in date order and the
// oldest is the first of them.
template <>
const Schema<ReceiptEntity>& SchemaOf<ReceiptEntity>() {
  static const Schema<ReceiptEntity> s = [] {
    Schema<ReceiptEntity> t("receipt");
    t.Column("id", &ReceiptEntity::Id).Key();
    t.Column("merchanttin", &ReceiptEntity::MerchantTin);
    t.Column("data", &ReceiptEntity::Data).AlwaysText();
    t.Column("checksum", &ReceiptEntity::Checksum);
    t.Column("sent", &ReceiptEntity::Sent);
    t.Column("tryNum", &ReceiptEntity::TryNum);
    t.Column("received", &ReceiptEntity::Received);
    t.Column("flag", &ReceiptEntity::Flag);
    t.Column("errorMsg", &ReceiptEntity::ErrorMsg);
    t.Column("createddate", &ReceiptEntity::CreatedDate);
    t.Column("sentdate", &ReceiptEntity::SentDate);
    // The counts by state and the oldest waiting row, read without a scan of the table.
    t.Index("receipt_state", {"flag", "sent", "createddate"});
    return t;
  }();
  return s;
}

// The retry key itself is the primary key, so a second insert of the same key fails as a duplicate
// instead of storing another answer.
template <>
const Schema<RetryKeyEntity>& SchemaOf<RetryKeyEntity>() {
  static const Schema<RetryKeyEntity> s = [] {
    Schema<RetryKeyEntity> t("retrykey");
    t.Column("retrykey", &RetryKeyEntity::Key).Size(64).Key();
    t.Column("receipt_id", &RetryKeyEntity::ReceiptId);
    t.Column("request_hash", &RetryKeyEntity::RequestHash).Size(64);
    t.Column("data", &RetryKeyEntity::Data).AlwaysText();
    t.Column("checksum", &RetryKeyEntity::Checksum);
    t.Column("createddate", &RetryKeyEntity::CreatedDate);
    return t;
  }();
  return s;
}

// The first call builds every schema listed. The pointers stay valid because they point into
// statics that are finished before this vector and so are destroyed after it. A new record type
// needs an entry here as well as its specialisation, placed after any table its foreign keys name.
const std::vector<const TableDef*>& AllTables() {
  static const std::vector<const TableDef*> tables = {
      &SchemaOf<BankAccountEntity>().def(), &SchemaOf<SequenceEntity>().def(),
      &SchemaOf<ReceiptEntity>().def(),     &SchemaOf<ReceiptExchangeEntity>().def(),
      &SchemaOf<ConfigEntity>().def(),      &SchemaOf<MerchantEntity>().def(),
      &SchemaOf<CustomerEntity>().def(),    &SchemaOf<CheckReceiptEntity>().def(),
      &SchemaOf<ProductEntity>().def(),     &SchemaOf<DistrictCodeEntity>().def(),
      &SchemaOf<RetryKeyEntity>().def(),
  };
  return tables;
}

}  // namespace kvitra::db
