// Which Transfer-Encoding lists the server accepts on a request.
#pragma once

#include <string_view>

namespace kvitra::web {

// The status that refuses a request with this Transfer-Encoding list (every field's value,
// joined by commas), or 0 to accept it. Only "chunked", once and last, frames a body we can
// read: a list ending otherwise has no length we could trust, so it is 400 (and the
// connection must close, or its body would be read as the next request); any other coding
// before it is one we cannot decode, 501.
int RefuseTransferCoding(std::string_view codings);

}  // namespace kvitra::web
