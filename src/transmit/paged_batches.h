// A long selection of rows walked in keyset pages and handed on in fixed-size batches, so a
// backlog never sits in memory whole and rows deleted or marked between pages do not shift the
// next page.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kvitra::transmit {

// `read_page(after, limit)` gives up to `limit` rows whose key sorts after `after` ("" for the
// first page), in key order; `key_of(row)` is a row's key. Every `batch_rows` rows go to
// `on_batch`, the remainder last. A page that cannot be read ends the walk with its error: the
// rows of an unfinished batch are not handed on.
template <class ReadPage, class KeyOf, class OnBatch>
Status ForEachBatch(ReadPage read_page, KeyOf key_of, std::size_t page_rows, std::size_t batch_rows,
                    OnBatch on_batch) {
  using Page = decltype(read_page(std::string_view(), page_rows));  // Result<std::vector<Row>>
  using Row = typename Page::value_type::value_type;
  std::vector<Row> batch;
  std::string after;
  while (true) {
    auto page = read_page(after, page_rows);
    if (!page) return Fail(page.error());
    const bool last = page->size() < page_rows;
    if (!last) after = key_of(page->back());
    for (Row& row : *page) {
      batch.push_back(std::move(row));
      if (batch.size() == batch_rows) on_batch(std::exchange(batch, {}));
    }
    if (last) break;
  }
  if (!batch.empty()) on_batch(std::move(batch));
  return {};
}

}  // namespace kvitra::transmit
