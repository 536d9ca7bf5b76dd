// The amount arithmetic of one typical consumer receipt (two sub-receipts, five items: the sums,
// and VAT and city tax recomputed per item and sub-receipt as the receipt rules do) against its
// floor, writing the same amounts as text, which every receipt road does at least twice.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/decimal.h"

namespace {

using kvitra::Decimal;
using kvitra::Result;

struct Amounts {
  std::vector<Decimal> items;  // the first three VAT_ABLE, the other two VAT_FREE
  Decimal vat = 10, city_tax = 2;
};

Amounts Typical() {
  Amounts a;
  for (const char* text : {"112", "112.00", "11.2e1", "102", "102.0"}) {
    a.items.push_back(*Decimal::Parse(text));
  }
  return a;
}

void AmountText(benchmark::State& state) {
  const Amounts a = Typical();
  for (auto _ : state) {
    size_t length = 0;
    for (const Decimal& item : a.items) {
      length += item.ToString().size() + a.vat.ToString().size() + a.city_tax.ToString().size();
    }
    benchmark::DoNotOptimize(length);
  }
}

bool SameCents(const Decimal& a, const Decimal& b) { return a.Round(2) == b.Round(2); }

void AmountArithmetic(benchmark::State& state) {
  const Amounts a = Typical();
  for (auto _ : state) {
    Result<Decimal> total, vat, city_tax;
    bool agree = true;
    for (size_t i = 0; i < a.items.size(); ++i) {
      const bool computes_vat = i < 3;
      const Result<Decimal> unit = a.items[i].Divide(Decimal(computes_vat ? 112 : 102), 16);
      const Result<Decimal> item_city_tax = unit * 2;
      agree = agree && SameCents(a.city_tax, *item_city_tax);
      city_tax += item_city_tax->Round(6);
      if (computes_vat) {
        const Result<Decimal> item_vat = unit * 10;
        agree = agree && SameCents(a.vat, *item_vat);
        vat += item_vat->Round(6);
      }
      total += a.items[i];
    }
    const Result<Decimal> sub_vat = (total - *city_tax)->Divide(Decimal(11), 16);
    agree = agree && total && sub_vat && !SameCents(*sub_vat, Decimal());
    if (!agree) {
      state.SkipWithError("the typical amounts do not agree");
      break;
    }
    benchmark::DoNotOptimize(vat);
  }
}

BENCHMARK(AmountText);
BENCHMARK(AmountArithmetic);

}  // namespace

BENCHMARK_MAIN();
