/*
 * Turns the configuration record into JSON and back, and moves it between memory and its database
 * row. A read goes from row text through Base64 and the key holder to JSON, which is decoded onto
 * the contents in memory; a write runs the other way. When the row is missing, the legacy file is
 * converted into a row first and then read like any other. The storage lock is taken before the
 * contents lock, and the contents lock is held just for decoding or encoding, not during database
 * work. ConfigHolder sits on top and repeats the load until it gets a definite answer.
 */
#include "config/config_record.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/file_bytes.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/platform.h"
#include "crypto/encoding.h"

namespace kvitra {
namespace {

Error TypeError(const JsonNode& node, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                           JsonTypeName(node.Type()), field, type));
}

// The getter is a pointer to a JsonNode member such as &JsonNode::AsInt64, so one template serves
// each field type. An absent key succeeds and leaves `out` alone; a failed conversion also leaves
// it alone and ends the caller's chain of reads.
template <class T, class Getter>
Status ReadField(const JsonNode& obj, std::string_view key, T& out, Getter get) {
  const JsonNode* node = obj.Find(key);
  if (node == nullptr) return {};
  auto v = (node->*get)(key);
  if (!v) return Fail(v.error().Text());
  out = std::move(*v);
  return {};
}

Status ReadLottery(const JsonNode& n, Lottery& l) {
  // A null element is accepted and leaves the default entry that ReadList made for it, so the list
  // keeps its length.
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Fail(TypeError(n, "lotteries", "Lottery"));
  Status s;
  if (!(s = ReadField(n, "id", l.Id, &JsonNode::AsInt64))) return s;
  if (!(s = ReadField(n, "prefix", l.Prefix, &JsonNode::AsString))) return s;
  if (!(s = ReadField(n, "startIndex", l.StartIndex, &JsonNode::AsInt64))) return s;
  if (!(s = ReadField(n, "index", l.Index, &JsonNode::AsInt64))) return s;
  if (!(s = ReadField(n, "startValue", l.StartValue, &JsonNode::AsInt64))) return s;
  if (!(s = ReadField(n, "changeValue", l.ChangeValue, &JsonNode::AsInt64))) return s;
  return ReadField(n, "active", l.Active, &JsonNode::AsBool);
}

Status ReadStoredPaymentType(const JsonNode& n, PaymentType& p) {
  if (n.IsNull()) return {};
  if (!n.IsObject()) return Fail(TypeError(n, "paymentTypes", "PaymentType"));
  Status s;
  if (!(s = ReadField(n, "code", p.Code, &JsonNode::AsString))) return s;
  return ReadField(n, "name", p.Name, &JsonNode::AsString);
}

// Null unsets the list, while [] gives a list that is set but empty. Elements are decoded into new
// entries, not merged with old ones, and `out` is replaced once all of them have been read.
template <class T, class ReadOne>
Status ReadList(const JsonNode& obj, std::string_view key, std::string_view type,
                std::optional<std::vector<T>>& out, ReadOne read_one) {
  const JsonNode* node = obj.Find(key);
  if (node == nullptr) return {};
  if (node->IsNull()) {
    out.reset();
    return {};
  }
  if (!node->IsArray()) return Fail(TypeError(*node, key, type));
  std::vector<T> list(node->Elements().size());
  for (size_t i = 0; i < list.size(); ++i)
    if (auto s = read_one(node->Elements()[i], list[i]); !s) return s;
  out = std::move(list);
  return {};
}

}  // namespace

// The key names must match those ConfigFromJson looks for, or a stored field would be lost at the
// next read. The password is written in full here, so text for a log has to go through
// ConfigJsonForLog.
std::string ConfigToJson(const Config& c) {
  JsonWriter w;
  w.BeginObject();
  w.Key("posId").Int(c.PosID);
  w.Key("posNo").String(c.PosNo);
  w.Key("username").String(c.Username);
  w.Key("password").String(c.Password);
  w.Key("operatorTIN").String(c.OperatorTIN);
  w.Key("operatorName").String(c.OperatorName);
  w.Key("lastSentDate").Raw(c.LastSentDate.ToJson());
  w.Key("lotteries");
  if (!c.Lotteries) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Lottery& l : *c.Lotteries) {
      w.BeginObject();
      w.Key("id").Int(l.Id);
      w.Key("prefix").String(l.Prefix);
      w.Key("startIndex").Int(l.StartIndex);
      w.Key("index").Int(l.Index);
      w.Key("startValue").Int(l.StartValue);
      w.Key("changeValue").Int(l.ChangeValue);
      w.Key("active").Bool(l.Active);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("paymentTypes");
  if (!c.PaymentTypes) {
    w.Null();
  } else {
    w.BeginArray();
    for (const PaymentType& p : *c.PaymentTypes) {
      w.BeginObject();
      w.Key("code").String(p.Code);
      w.Key("name").String(p.Name);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Status ConfigFromJson(std::string_view json, Config& config) {
  auto doc = ParseJson(json);
  if (!doc) return Fail(doc.error().Text());
  const JsonNode& root = doc->Root();
  if (root.IsNull()) return {};
  if (!root.IsObject()) return Fail(TypeError(root, "", "Config"));
  // Decoding works on a copy that starts with the present values: absent keys keep them, and an
  // error halfway through leaves the caller's record whole.
  Config c = config;
  Status s;
  if (!(s = ReadField(root, "posId", c.PosID, &JsonNode::AsInt64))) return s;
  if (!(s = ReadField(root, "posNo", c.PosNo, &JsonNode::AsString))) return s;
  if (!(s = ReadField(root, "username", c.Username, &JsonNode::AsString))) return s;
  if (!(s = ReadField(root, "password", c.Password, &JsonNode::AsString))) return s;
  if (!(s = ReadField(root, "operatorTIN", c.OperatorTIN, &JsonNode::AsString))) return s;
  if (!(s = ReadField(root, "operatorName", c.OperatorName, &JsonNode::AsString))) return s;
  if (const JsonNode* d = root.Find("lastSentDate")) {
    // The date parser gets the raw token, so other JSON types are turned away first with the usual
    // type message.
    if (!d->IsNull() && !d->IsString()) return Fail(TypeError(*d, "lastSentDate", "JsonDate"));
    if (auto r = c.LastSentDate.FromJsonToken(d->Raw()); !r) return r;
  }
  if (!(s = ReadList(root, "lotteries", "[]Lottery", c.Lotteries, ReadLottery))) return s;
  if (!(s = ReadList(root, "paymentTypes", "[]PaymentType", c.PaymentTypes, ReadStoredPaymentType)))
    return s;
  config = std::move(c);
  return {};
}

std::string ConfigJsonForLog(std::string_view json) {
  auto doc = ParseJson(json);
  // Text that cannot be split into keys might still contain the password, so just its length is
  // reported.
  if (!doc || !doc->Root().IsObject())
    return fmt::format("<{} bytes that are not a JSON object>", json.size());
  const JsonNode& root = doc->Root();
  JsonWriter w;
  w.BeginObject();
  for (size_t i = 0; i < root.Keys().size(); ++i) {
    w.Key(root.Keys()[i]);
    // Letter case does not matter to the decoder, so neither does it here.
    if (AsciiEqualsIgnoreCase(root.Keys()[i], "password")) {
      w.String("");
    } else {
      w.Raw(root.Elements()[i].Raw());
    }
  }
  w.EndObject();
  return w.Take();
}

Status ConfigRecord::read() {
  MutexLock storage(storage_mu_);
  return readLocked();
}

// A success is remembered: once the record was loaded, a later failed load does not stop it from
// being written.
Status ConfigRecord::Load() {
  MutexLock storage(storage_mu_);
  Status done = readLocked();
  // Neither the row nor the legacy file: the terminal is not registered.
  loaded_ = loaded_ || done || done.error().kind == ErrorKind::kNotFound;
  return done;
}

Status ConfigRecord::readLocked() {
  if (auto open = rows_.Open(); !open) return open;
  auto row = rows_.Read(kConfigRowCode);
  std::string text;
  // Only a missing row leads to migration. Any other read error is returned, since saving the
  // legacy contents then could replace a newer row that is merely unreadable for the moment.
  if (!row && row.error().kind == ErrorKind::kNotFound) {
    auto migrated = migrateConfig();
    if (!migrated) return Fail(migrated.error());
    if (auto saved = rows_.Save(kConfigRowCode, *migrated); !saved) return saved;
    text = std::move(*migrated);
  } else if (!row) {
    return Fail(row.error());
  } else {
    text = std::move(*row);
  }
  auto bytes = Base64Decode(text);
  if (!bytes) return Fail(bytes.error());
  auto json = keys_.DecryptDES(*bytes);
  if (log::Enabled(log::Level::kDebug))
    log::Debug("CONFIG: {}", json ? ConfigJsonForLog(*json) : std::string());
  if (!json) return Fail(json.error());
  // Taken this late so that users of With() do not wait for the database or the key holder.
  MutexLock contents(contents_mu_);
  auto decoded = ConfigFromJson(*json, config_);
  if (decoded) {
    loaded_ = true;
    log::Info("config file is initialized");
  }
  return decoded;
}

Status ConfigRecord::Write() {
  MutexLock storage(storage_mu_);
  return SaveIn(nullptr);
}

Status ConfigRecord::WriteIn(db::Session& s) { return SaveIn(&s); }

Status ConfigRecord::SaveIn(db::Session* s) {
  // The flag is atomic because WriteIn comes here without the storage lock.
  if (!loaded_.load())
    return Fail(std::string(kConfigUnreadableMessage) + "it was not read, so it is not written",
                ErrorKind::kUnavailable);
  // The encoder is passed as a function so that it runs under the row lock. With text made
  // beforehand, a writer holding lottery index 5 could overwrite a row where another had already
  // stored index 6.
  return rows_.SaveLocked(
      kConfigRowCode, [this] { return Encoded(); }, s);
}

Result<std::string> ConfigRecord::Encoded() {
  std::string json;
  {
    MutexLock contents(contents_mu_);
    json = ConfigToJson(config_);
  }
  auto enc = keys_.DecryptDES(json);
  if (!enc) return Fail(enc.error());
  return Base64Encode(*enc);
}

// The file holds raw bytes, not Base64. It is decoded into an empty Config and encoded anew, so a
// damaged file fails here, before readLocked saves a row from it.
Result<std::string> ConfigRecord::migrateConfig() {
  auto settings = settings_.GetSettings();
  if (!settings) return Fail(settings.error());
  auto file = ReadWholeFile(JoinPath(settings->General.WorkDir, kConfigFileName));
  // The error is passed on whole because Load and GetConfig test its kind: kNotFound means that
  // nothing is stored.
  if (!file) return Fail(file.error());
  auto json = keys_.DecryptDES(file->data);
  if (!json) return Fail(json.error());
  Config legacy;
  if (auto decoded = ConfigFromJson(*json, legacy); !decoded) return Fail(decoded.error());
  auto enc = keys_.DecryptDES(ConfigToJson(legacy));
  if (!enc) return Fail(enc.error());
  return Base64Encode(*enc);
}

ConfigRecord& ConfigHolder::GetConfig() {
  // The acquire load pairs with the release store below, so calls after a finished load skip the
  // lock. The second check, under the lock, catches a thread that waited while another one loaded.
  if (loaded_.load(std::memory_order_acquire)) return record_;
  MutexLock lock(load_mu_);
  if (loaded_.load(std::memory_order_relaxed)) return record_;
  Status done = record_.Load();
  // Nothing stored is a final answer too: it ends the retries, and as Load has also marked the
  // record writable, a first Write can create the row.
  if (done || done.error().kind == ErrorKind::kNotFound) {
    if (!done) log::Warning("Could not read configuration file: {}", done.error().message);
    failure_.reset();
    loaded_.store(true, std::memory_order_release);
    return record_;
  }
  // Tried again by the next call; said once for each new reason, not on every call.
  if (!failure_ || failure_->message != done.error().message)
    log::Warning("Could not read configuration file: {}", done.error().message);
  // Set after the comparison above; set before it, the reason would always equal itself and a new
  // one would not be logged.
  failure_ = done.error();
  return record_;
}

Status ConfigHolder::Loaded() {
  GetConfig();
  if (loaded_.load(std::memory_order_acquire)) return {};
  MutexLock lock(load_mu_);
  // Another thread may have loaded the record since the check above, and then there is no failure
  // to report.
  if (loaded_.load(std::memory_order_relaxed) || !failure_) return {};
  return Fail(std::string(kConfigUnreadableMessage) + failure_->message, ErrorKind::kUnavailable);
}

}  // namespace kvitra
