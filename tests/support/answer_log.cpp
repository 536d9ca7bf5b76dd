#include "support/answer_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/json_writer.h"
#include "support/http_test_client.h"

namespace kvitra::testing {

void RecordAnswer(std::string_view method, std::string_view target, const HttpAnswer& answer) {
  const char* file = std::getenv("KVITRA_ANSWER_LOG");
  if (file == nullptr || *file == '\0' || answer.status == 0) return;
  const std::string type = answer.Header("Content-Type");
  // Bodies beyond a few MiB (the tests of size limits) would only swell the record.
  constexpr size_t k_max_recorded_body = 4u << 20;
  const bool textual = (type.starts_with("application/json") || type.starts_with("text/")) &&
                       answer.body.size() <= k_max_recorded_body;
  JsonWriter w;
  w.BeginObject();
  w.Key("method").String(method);
  w.Key("target").String(target);
  w.Key("status").Int(answer.status);
  w.Key("contentType").String(type);
  w.Key("bodyLength").Uint(answer.body.size());
  if (textual) w.Key("body").String(answer.body);
  w.EndObject();
  std::string line = w.Take() + "\n";
  // One write with O_APPEND: test programs running side by side never mix their lines.
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;  // a lost record only makes the check see less
  ::close(fd);
}

}  // namespace kvitra::testing
