// Sending one stored row at once: to a direct endpoint (immediately after storing it, or when a
// rejected row is resent), or by id through the ordinary batch path.
#include <fmt/format.h>

#include "core/ascii.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "transmit/receipt_post.h"
#include "transmit/transmission.h"

namespace kvitra::transmit {
namespace {

std::string_view DirectPath(bool bank, const PosSettings& settings) {
  if (!bank) return kDirectPath;
  return settings.General.NoEasyResponse ? kDirectBankQueuePath : kDirectBankPath;
}

// The answer as the debug log shows it: status line, headers, body.
std::string Dump(const HttpResponse& response) {
  std::string out = "HTTP/1.1 " + response.status_line + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  return out + "\r\n" + response.body;
}

// The error a refusal stands for: the JSON "message" when the answer has one, else the status.
Error RefusalError(const HttpResponse& response) {
  const Error by_status(fmt::format("unexpected response status: {}", response.status));
  if (AsciiLower(response.Header("Content-Type")).find("application/json") == std::string::npos) {
    return by_status;
  }
  auto doc = ParseJson(response.body, response.max_json_values);
  if (!doc) return Error(doc.error().Text());
  const JsonNode& root = doc->Root();
  if (root.IsNull()) return by_status;
  if (!root.IsObject()) return Error(UnmarshalText(root, "map[string]interface {}"));
  // Keys match exactly here; of repeated keys the last counts.
  const JsonNode* message = nullptr;
  for (std::size_t i = 0; i < root.Keys().size(); ++i) {
    if (root.Keys()[i] == "message") message = &root.Elements()[i];
  }
  if (message == nullptr || !message->IsString()) return by_status;
  log::Debug("body: {}", message->StringValue());
  return Error(message->StringValue());
}

}  // namespace

Status Transmission::sendSingleReceipt(const db::ReceiptEntity& row, bool bank) {
  // A till waits for this: the address lookup, the token and the answer share one limit.
  const Deadline deadline =
      std::chrono::steady_clock::now() + p_.http.options().total_timeout.value_or(kDirectSendLimit);
  auto host = LookUpAddresses(settings_, row.Id);
  if (!host) return Fail(host.error());
  JsonWriter w;
  WriteJsonReceipt(w, row, *host);
  std::string body = w.Take();
  log::Debug("Json Data: {}", body);

  auto post = PrepareReceiptPost(settings_, p_.tokens, p_.config, std::move(body),
                                 /*freshToken=*/false, deadline);
  if (!post) return Fail(post.error());
  post->To(DirectPath(bank, post->settings));
  auto response = p_.http.Do(post->request);
  if (!response) return Fail(response.error());
  if (response->status == 200) return {};

  log::Error("Error occurred after sending receipt: {}", StatusText(*response));
  log::Debug("error: {}", Dump(*response));
  return Fail(RefusalError(*response));
}

Status Transmission::sendEasy(const db::ReceiptEntity& row, bool bank) {
  if (auto sent = sendSingleReceipt(row, bank); !sent) {
    log::Error("Error occurred after sending receipt 1 : {}", sent.error().message);
    return sent;
  }
  auto db = p_.database.GetDatabase();
  if (!db) {
    log::Error("Error occurred after send receipts 2 : {}", db.error().message);
    return Fail(db.error());
  }
  if (auto marked = MarkSentAlone(**db, row.Id, p_.clock.Now()); !marked) {
    log::Error("Error occurred after send receipts 35 : {}", marked.error().message);
    return marked;
  }
  return {};
}

Status Transmission::directSend(std::string_view id) {
  MutexLock lock(send_mu_);
  auto db = p_.database.GetDatabase();
  if (!db) return Fail(db.error());
  PassTally tally;  // a batch of one only logs how it went
  return sendReceiptsProcessLocked(**db, RowById(id), tally);
}

}  // namespace kvitra::transmit
