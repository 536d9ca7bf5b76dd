// Table descriptions: each table's columns are written down once, and every statement (DDL,
// migration, insert, update, select) is derived from that description.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"

namespace kvitra::db {

// A value on its way to or from SQL. Booleans travel as 0/1 and unsigned 64-bit values as
// signed 64-bit integers (they stay below 2^63).
class Value {
 public:
  using Storage = std::variant<std::monostate, int64_t, std::string, TimePoint>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(TimePoint t) : v_(t) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& get() const { return v_; }

 private:
  Storage v_;
};

enum class ColumnType { kText, kInt32, kInt64, kUInt64, kBool, kDateTime };

struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::kText;
  int size = 0;                          // characters for text; 0 = unbounded
  bool key = false;                      // part of the primary key
  bool nullable = false;                 // the program may leave it null
  bool generated = false;                // the database assigns it when the row brings 0
  std::optional<int64_t> default_value;  // column default, for rows written by other programs
  bool always_text = false;              // declared "text" on every engine
};

struct ForeignKeyDef {
  std::string column;
  std::string ref_table;
  std::string ref_column;
};

// A secondary index; its name is unique in the whole database.
struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<IndexDef> indexes;

  std::vector<size_t> KeyIndexes() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < columns.size(); ++i)
      if (columns[i].key) out.push_back(i);
    return out;
  }
};

// What comes back from a select: one entry per column, NULL as monostate. Integers arrive as
// int64_t, text and date-times as text already parsed into TimePoint by the reader.
using RowValues = std::vector<Value>;

namespace detail {

template <class M>
struct MemberTraits {
  static constexpr bool kOptional = false;
  using Inner = M;
};
template <class M>
struct MemberTraits<std::optional<M>> {
  static constexpr bool kOptional = true;
  using Inner = M;
};

template <class M>
constexpr ColumnType TypeOf() {
  using I = typename MemberTraits<M>::Inner;
  if constexpr (std::same_as<I, std::string>)
    return ColumnType::kText;
  else if constexpr (std::same_as<I, bool>)
    return ColumnType::kBool;
  else if constexpr (std::same_as<I, int32_t>)
    return ColumnType::kInt32;
  else if constexpr (std::same_as<I, int64_t>)
    return ColumnType::kInt64;
  else if constexpr (std::same_as<I, uint64_t>)
    return ColumnType::kUInt64;
  else if constexpr (std::same_as<I, TimePoint>)
    return ColumnType::kDateTime;
  else
    static_assert(sizeof(I) == 0, "unsupported column member type");
}

template <class I>
I FromValue(const Value& v) {
  const auto& s = v.get();
  if constexpr (std::same_as<I, std::string>) {
    if (auto p = std::get_if<std::string>(&s)) return *p;
    if (auto p = std::get_if<int64_t>(&s)) return std::to_string(*p);
    return {};
  } else if constexpr (std::same_as<I, TimePoint>) {
    if (auto p = std::get_if<TimePoint>(&s)) return *p;
    return {};
  } else {
    if (auto p = std::get_if<int64_t>(&s)) return static_cast<I>(*p);
    return I{};
  }
}

}  // namespace detail

// One table bound to its record type E: the column description plus how each column reads
// and writes its field.
template <class E>
class Schema {
 public:
  struct Field {
    std::function<Value(const E&)> get;
    std::function<void(E&, const Value&)> set;
  };

  // Column builder returned by Column(); chain Size/Key/... to complete the description.
  class ColumnBuilder {
   public:
    ColumnBuilder(Schema& s, size_t i) : s_(s), i_(i) {}
    ColumnBuilder& Size(int n) {
      def().size = n;
      return *this;
    }
    ColumnBuilder& Key() {
      def().key = true;
      return *this;
    }
    ColumnBuilder& Generated() {
      def().generated = true;
      return *this;
    }
    ColumnBuilder& Default(int64_t v) {
      def().default_value = v;
      return *this;
    }
    ColumnBuilder& AlwaysText() {
      def().always_text = true;
      return *this;
    }
    ColumnBuilder& References(std::string table, std::string column) {
      s_.def_.foreign_keys.push_back({def().name, std::move(table), std::move(column)});
      return *this;
    }

   private:
    ColumnDef& def() { return s_.def_.columns[i_]; }
    Schema& s_;
    size_t i_;
  };

  explicit Schema(std::string table) { def_.name = std::move(table); }

  template <class M>
  ColumnBuilder Column(std::string name, M E::*member) {
    using Traits = detail::MemberTraits<M>;
    ColumnDef c;
    c.name = std::move(name);
    c.type = detail::TypeOf<M>();
    c.nullable = Traits::kOptional;
    def_.columns.push_back(std::move(c));
    fields_.push_back(Field{[member](const E& e) { return Value(e.*member); },
                            [member](E& e, const Value& v) {
                              if constexpr (Traits::kOptional) {
                                if (v.IsNull())
                                  e.*member = std::nullopt;
                                else
                                  e.*member = detail::FromValue<typename Traits::Inner>(v);
                              } else {
                                e.*member = detail::FromValue<M>(v);
                              }
                            }});
    return ColumnBuilder(*this, def_.columns.size() - 1);
  }

  // An index over these columns, created with the table or added to an existing one.
  void Index(std::string name, std::vector<std::string> columns) {
    def_.indexes.push_back({std::move(name), std::move(columns)});
  }

  const TableDef& def() const { return def_; }

  std::vector<Value> ToValues(const E& e) const {
    std::vector<Value> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(f.get(e));
    return out;
  }
  E FromValues(const RowValues& row) const {
    E e{};
    for (size_t i = 0; i < fields_.size() && i < row.size(); ++i) fields_[i].set(e, row[i]);
    return e;
  }
  // Writes a value the database assigned (the generated key) back into the record.
  void Set(E& e, size_t column, const Value& v) const { fields_[column].set(e, v); }

 private:
  TableDef def_;
  std::vector<Field> fields_;
};

// Specialised for each record type in entities.cpp.
template <class E>
const Schema<E>& SchemaOf();

}  // namespace kvitra::db
