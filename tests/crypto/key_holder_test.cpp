// The key chain: setting keys, opening them, the cipher under the working key,
// the stored record and its legacy file, and the kept opened key.
#include "crypto/key_holder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "crypto/db_config_rows.h"
#include "crypto/des.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "support/key_material.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kvitra {
namespace {

using testing::IssuedKey;
using testing::KeyMaterial;

// Repeatable bytes starting 3, 10, 17 and wrapping at 256. A shorter result is the beginning of a
// longer one.
std::string KeyBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// A PKCS#8 key that is not RSA.
std::string EcKeyDer() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself. It has to be copied into the string
  // before OPENSSL_free releases it.
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return out;
}

// Runs each test with the opened working key kept and not kept, and expects the same results both
// ways. Holders made within one test share the rows and the ini file, so making a second holder
// stands for a restart. The rows are passed by reference: a fault set on them later reaches
// holders that already exist.
class KeyHolderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The transport key file comes first because the ini has to name its path.
    transport_path_ = dir_.Write("transport.der", km_.transport_der);
    WriteIni(transport_path_);
  }

  // Overwrites the same ini file, so a holder that already exists can be shown a changed setting.
  // workDir is the directory in which the legacy P101.poi is looked for.
  void WriteIni(const std::string& transport) {
    ini_ = dir_.Write("kvitra.ini", "[General]\nworkDir=" + dir_.str() + "\ntransportKeyFile=" +
                                        transport + "\n[db]\ndriver=QSQLITE\nname=kvitra.db\n");
  }

  std::unique_ptr<KeyHolder> NewHolder() {
    return std::make_unique<KeyHolder>(SettingsSource::ForFile(ini_), rows_,
                                       KeyHolderOptions{.cache_working_key = GetParam()});
  }

  // Both setters take the encrypted key, the hash of the clear key and the hash of the encrypted
  // key. Only the last is checked here; a wrong clear key comes to light when the chain is opened.
  static Status Set(KeyHolder& h, bool master, const IssuedKey& k) {
    return master ? h.SetMasterKey(k.id, k.enced_key, k.key_hash, k.encedHash)
                  : h.SetWorkingKey(k.id, k.enced_key, k.key_hash, k.encedHash);
  }

  void SetBoth(KeyHolder& h) {
    ASSERT_TRUE(Set(h, true, km_.master));
    ASSERT_TRUE(Set(h, false, km_.working));
  }

  // Makes one cipher call, which opens the whole chain. An empty string means that it worked.
  static std::string ErrorOf(KeyHolder& h) {
    auto r = h.EncryptDES("data");
    return r ? "" : r.error().message;
  }

  testing::TempDir dir_;
  KeyMaterial km_ = testing::MakeKeyMaterial();
  std::string transport_path_, ini_;
  MemoryConfigRows rows_;
};

INSTANTIATE_TEST_SUITE_P(CacheOnOff, KeyHolderTest, ::testing::Bool());

TEST_P(KeyHolderTest, KeysSurviveRestartAndCipherRoundTrips) {
  // The temporary holder is gone at the end of this statement, so only the saved row can carry the
  // keys over.
  SetBoth(*NewHolder());
  auto h = NewHolder();  // a restart: the keys come from row P101
  EXPECT_EQ(h->Keys().WorkingKey.Id, 42u);
  // The clear working key has 32 bytes: 24 of triple-DES key, then 8 of IV.
  std::string key = km_.working_key.substr(0, 24), iv = km_.working_key.substr(24);
  for (size_t n : {0, 1, 7, 8, 9, 4096, 5000}) {
    std::string data = KeyBytes(n);
    auto enc = h->EncryptDES(data);
    ASSERT_TRUE(enc) << enc.error().message;
    EXPECT_EQ(enc->key_id, 42u);
    EXPECT_EQ(enc->data, *DesOfb(key, iv, data)) << n;
    auto dec = h->DecryptDES(enc->data);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, data);
    EXPECT_EQ(*h->DecryptDES(data), enc->data);  // one transformation both ways
  }
  auto wk = h->getWorkingKey();
  ASSERT_TRUE(wk);
  EXPECT_EQ(wk->key + wk->iv, km_.working_key);
}

TEST_P(KeyHolderTest, StoredRowHasTheFixedLayout) {
  auto h = NewHolder();
  SetBoth(*h);
  auto bytes = Base64Decode(rows_.Rows().at("P101"));
  ASSERT_TRUE(bytes);
  KeyStorage expected{Key{11, km_.master.enced_key, km_.master.key_hash, km_.master.encedHash},
                      Key{42, km_.working.enced_key, km_.working.key_hash, km_.working.encedHash}};
  // Compares the encoded bytes and not just the parsed keys, so a changed tag or field order,
  // which would make existing rows unreadable, fails here.
  EXPECT_EQ(*bytes, KeyStorageToTlv(expected).ToByteArray());
  EXPECT_EQ(h->Keys(), expected);
}

TEST_P(KeyHolderTest, WithoutKeysEveryCipherCallIsBroken) {
  log::SetLevel(log::Level::kDebug);
  testing::LogCapture logs;
  auto h = NewHolder();
  EXPECT_EQ(ErrorOf(*h), "security key is broken");
  EXPECT_EQ(h->DecryptDES("").error().message, "security key is broken");
  // Empty input needs no key stream, yet the call still has to fail when there is no key.
  EXPECT_EQ(h->EncryptDES("").error().message, "security key is broken");
  EXPECT_TRUE(logs.Contains("P101 error: record not found"));
  // Neither row nor legacy file: read gives the file system's not-found error.
  auto r = h->read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
  // read tries the row first and then the file, so the error the caller sees is about the file.
  EXPECT_NE(r.error().message.find("P101.poi"), std::string::npos);
}

TEST_P(KeyHolderTest, OfferedKeyMustMatchItsEncryptedHash) {
  auto h = NewHolder();
  SetBoth(*h);
  std::string row = rows_.Rows().at("P101");
  // A sound key in every other way, so the refusals below can come only from the encrypted hash.
  IssuedKey w = testing::IssueKey(43, KeyBytes(32), km_.master_der);
  // A hash that is one byte short, one of the right length with wrong content, and none at all.
  for (std::string bad : {w.encedHash.substr(0, 15), std::string(16, 'x'), std::string()}) {
    auto r = h->SetWorkingKey(w.id, w.enced_key, w.key_hash, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "key hash is not match");
    r = h->SetMasterKey(w.id, w.enced_key, w.key_hash, bad);
    EXPECT_EQ(r.error().message, "key hash is not match");
  }
  // A refused key must leave both the stored row and the key in use as they were.
  EXPECT_EQ(rows_.Rows().at("P101"), row);
  EXPECT_EQ(h->EncryptDES("x")->key_id, 42u);
}

TEST_P(KeyHolderTest, ReplacedWorkingKeyIsUsedAtOnce) {
  auto h = NewHolder();
  SetBoth(*h);
  // When keeping is on, this call leaves key 42 opened, so the replacement has to push it out.
  ASSERT_TRUE(h->EncryptDES("warm"));
  IssuedKey w = testing::IssueKey(77, KeyBytes(32), km_.master_der);
  ASSERT_TRUE(Set(*h, false, w));
  auto enc = h->EncryptDES("abc");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->key_id, 77u);
  EXPECT_EQ(enc->data, *DesOfb(KeyBytes(32).substr(0, 24), KeyBytes(32).substr(24), "abc"));
  // And a broken replacement is never covered by the key opened before.
  IssuedKey broken = w;
  // The encrypted hash still fits, so the setter accepts the key; the mismatch appears when it is
  // opened. Falling back to key 77 would hide the failure.
  broken.key_hash = HashMd5("other");
  ASSERT_TRUE(Set(*h, false, broken));
  EXPECT_EQ(ErrorOf(*h), "security key is broken");
}

// Each case spoils one link of the chain in a way the setters cannot notice, then checks the error
// of the first cipher call. An empty expected error means that the chain has to work, except for
// the missing working key, which is handled by name.
TEST_P(KeyHolderTest, BrokenChainsAreRefused) {
  const std::string key32 = KeyBytes(32);
  struct Case {
    const char* name;
    IssuedKey master, working;
    std::string error;  // expected text, or a part of it
  };
  IssuedKey wrong_hash_master = km_.master;
  wrong_hash_master.key_hash = HashMd5("not the key");
  IssuedKey ragged = km_.master;  // not a whole number of 128-byte blocks
  ragged.enced_key.pop_back();
  // The hash is made again after the byte is removed; otherwise the setter would refuse the key
  // before its length was looked at.
  ragged.encedHash = HashMd5(ragged.enced_key);
  IssuedKey two_blocks = km_.working;  // the clear key sent in two pieces
  // Each 16-byte half is encrypted by itself. Opening has to decrypt block by block and join the
  // pieces into 32 bytes before checking length and hash.
  two_blocks.enced_key = testing::EncryptInPieces(km_.master_der, key32.substr(0, 16)) +
                         testing::EncryptInPieces(km_.master_der, key32.substr(16));
  two_blocks.key_hash = HashMd5(key32);
  two_blocks.encedHash = HashMd5(two_blocks.enced_key);
  std::string other_transport = testing::NewRsaKeyDer(1024);

  Case cases[] = {
      {"master hash mismatch", wrong_hash_master, km_.working, "security key is broken"},
      {"working key missing", km_.master, IssuedKey{}, ""},
      {"ragged master", ragged, km_.working, "not a whole number of 128-byte RSA blocks"},
      {"master not RSA", testing::IssueKey(11, EcKeyDer(), km_.transport_der), km_.working,
       "private key is not an RSA key"},
      {"master not PKCS#8", testing::IssueKey(11, "garbage", km_.transport_der), km_.working,
       "invalid PKCS#8 private key"},
      {"master under another transport key", testing::IssueKey(11, km_.master_der, other_transport),
       km_.working, "RSA decryption error"},
      {"working key too short", km_.master,
       testing::IssueKey(42, key32.substr(0, 24), km_.master_der),
       "working key must be 32 bytes, not 24"},
      {"working key too long", km_.master, testing::IssueKey(42, key32 + "x", km_.master_der),
       "working key must be 32 bytes, not 33"},
      {"working key in two blocks", km_.master, two_blocks, ""},
  };
  for (const Case& c : cases) {
    // Removes the keys of the previous case, so that the new holder finds no row to load.
    rows_.Erase("P101");
    auto h = NewHolder();
    ASSERT_TRUE(Set(*h, true, c.master)) << c.name;  // the clear key shows only at first use
    // An empty encrypted hash marks the case in which no working key is offered; the setter would
    // refuse it.
    if (!c.working.encedHash.empty()) {
      ASSERT_TRUE(Set(*h, false, c.working)) << c.name;
    }
    std::string error = ErrorOf(*h);
    if (std::string(c.name) == "working key missing") {
      EXPECT_EQ(error, "security key is broken");
    } else if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
      // The cipher is its own inverse, so two passes give the text back.
      EXPECT_EQ(h->DecryptDES(*h->DecryptDES("two")), "two");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      // A failed opening must leave nothing behind that lets a second call succeed or fail
      // differently.
      EXPECT_EQ(ErrorOf(*h), error) << c.name << " (again)";
    }
  }
}

TEST_P(KeyHolderTest, TransportKeyFileIsFollowed) {
  auto h = NewHolder();
  SetBoth(*h);
  // Opens the chain once, so that a kept key exists before the file beneath it changes.
  ASSERT_EQ(ErrorOf(*h), "");
  // Another key of the same size in its place: the opened key is not used any
  // more.
  std::string other = testing::NewRsaKeyDer(1024);
  dir_.Write("transport.der", other);
  // Any error will do: which step fails first under a foreign key is not fixed here.
  EXPECT_NE(ErrorOf(*h), "");
  dir_.Write("transport.der", km_.transport_der);
  // The same holder recovers once the right file is back, so the failure was not kept either.
  EXPECT_EQ(ErrorOf(*h), "");
  std::filesystem::remove(transport_path_);
  std::string missing = ErrorOf(*h);
  EXPECT_NE(missing.find("transportKeyFile"), std::string::npos) << missing;
  // The message names both the setting and the path, so the reader knows which file is missing and
  // where it was configured.
  EXPECT_NE(missing.find(transport_path_), std::string::npos) << missing;
  // An empty path counts as not set, and the message then names the section to look in.
  WriteIni("");
  std::string unset = ErrorOf(*h);
  EXPECT_NE(unset.find("transportKeyFile"), std::string::npos) << unset;
  EXPECT_NE(unset.find("General"), std::string::npos) << unset;
  // The master key is still in memory, but opening it needs the transport key.
  EXPECT_FALSE(h->DecryptKeySuper(h->Keys().MasterKey));
}

TEST_P(KeyHolderTest, ChainPiecesWorkAlone) {
  auto h = NewHolder();
  SetBoth(*h);
  EXPECT_EQ(*h->decryptSuper(km_.master.enced_key), km_.master_der);
  // No input means no blocks, so the result is empty and not an error.
  EXPECT_EQ(*h->decryptSuper(""), "");
  EXPECT_EQ(*h->DecryptKeySuper(h->Keys().MasterKey), km_.master_der);
  // DecryptRSA works under the stored master key, while decryptSuper works under the transport
  // key.
  EXPECT_EQ(*h->DecryptRSA(km_.working.enced_key), km_.working_key);
  // decryptSuper lets an empty input through, so the refusal of an empty key has to come from
  // DecryptKeySuper.
  EXPECT_EQ(h->DecryptKeySuper(Key{}).error().message, "security key is broken");
}

TEST_P(KeyHolderTest, SaveFailureKeepsTheNewKeyInMemory) {
  auto h = NewHolder();
  SetBoth(*h);
  IssuedKey w = testing::IssueKey(50, KeyBytes(32), km_.master_der);
  rows_.FailSave("disk I/O error");
  auto r = Set(*h, false, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "disk I/O error");
  // The setter reports the failed save, but the new key is already in use. A caller must not take
  // the error to mean that the old key still applies.
  EXPECT_EQ(h->EncryptDES("x")->key_id, 50u);
}

TEST_P(KeyHolderTest, LegacyKeyFileIsMigratedOnceAndLeftInPlace) {
  log::SetLevel(log::Level::kDebug);
  KeyStorage keys{Key{11, km_.master.enced_key, km_.master.key_hash, km_.master.encedHash},
                  Key{42, km_.working.enced_key, km_.working.key_hash, km_.working.encedHash}};
  // The file holds the bare encoded bytes; the row holds the same bytes in Base64.
  std::string file_bytes = KeyStorageToTlv(keys).ToByteArray();
  std::string legacy = dir_.Write("P101.poi", file_bytes);
  testing::LogCapture logs;
  auto h = NewHolder();
  auto enc = h->EncryptDES("abc");
  ASSERT_TRUE(enc) << enc.error().message;
  EXPECT_EQ(enc->key_id, 42u);
  EXPECT_EQ(rows_.Rows().at("P101"), Base64Encode(file_bytes));
  EXPECT_TRUE(std::filesystem::exists(legacy));
  // The log names the file that the keys were taken from.
  EXPECT_TRUE(logs.Contains(legacy));
  // From now on the row counts, whatever the file holds.
  dir_.Write("P101.poi", "junk");
  // A new holder still opens the chain with junk in the file, so the row is read first.
  EXPECT_EQ(NewHolder()->EncryptDES("abc")->data, enc->data);
}

TEST_P(KeyHolderTest, ReadingOddRecords) {
  // Stores the row, reads it with a new holder and returns the error together with the keys, so
  // that what was loaded before a failure can be checked too.
  auto load = [&](const std::string& row) {
    rows_.Put("P101", row);
    auto h = NewHolder();
    auto r = h->read();
    return std::make_pair(r ? std::string() : r.error().message, h->Keys());
  };
  // No bytes at all: an element without children, both keys empty.
  auto [err, keys] = load("");
  EXPECT_EQ(err, "");
  EXPECT_EQ(keys, KeyStorage{});

  // Loading checks the encrypted hash, so that one is real. The hash of the clear key matters only
  // on opening and can be any text here.
  Key a{1, "a", "ha", HashMd5("a")}, b{2, "b", "hb", HashMd5("b")};
  auto record = [](std::vector<TLV> children) {
    return Base64Encode(TLV(kTagKeyRecord, std::move(children)).ToByteArray());
  };
  auto element = [](uint64_t tag, const Key& k) {
    return TLV(tag,
               std::vector<TLV>{TLV(kTagKeyId, EncodeKeyId(k.Id)), TLV(kTagEncedKey, k.EncedKey),
                                TLV(kTagKeyHash, k.KeyHash), TLV(kTagEncedHash, k.EncedHash)});
  };
  std::tie(err, keys) = load(record({element(kTagMasterKey, a)}));
  EXPECT_EQ(err, "");
  // A missing child is no error; its key stays empty.
  EXPECT_EQ(keys, (KeyStorage{a, Key{}}));
  // Repeated tags: the later wins; unknown tags are passed over.
  std::tie(err, keys) = load(record({element(kTagMasterKey, a), element(0x65, b),
                                     element(kTagMasterKey, b), element(kTagWorkingKey, a)}));
  // Master a is replaced by the later b, the element with tag 0x65 leaves no trace, and a ends up
  // as the working key.
  EXPECT_EQ(keys, (KeyStorage{b, a}));
  // A broken child stops the load; what came before stays.
  Key broken{3, "c", "hc", HashMd5("not c")};
  std::tie(err, keys) = load(record({element(kTagMasterKey, a), element(kTagWorkingKey, broken)}));
  EXPECT_EQ(err, "security key is broken");
  // The children are taken in order, so the sound master key is kept although the read as a whole
  // fails.
  EXPECT_EQ(keys, (KeyStorage{a, Key{}}));
  std::tie(err, keys) = load("%%%");
  EXPECT_EQ(err, "illegal base64 data at input byte 0");
  // Database failures are passed on unchanged.
  rows_.FailRead("database is locked");
  EXPECT_EQ(NewHolder()->read().error().message, "database is locked");
  // Clears the read fault, so that the next message can come only from the failure to open.
  rows_.ClearFaults();
  rows_.FailOpen("cannot open database");
  EXPECT_EQ(NewHolder()->read().error().message, "cannot open database");
}

TEST_P(KeyHolderTest, CipherCallsNeverSeeHalfAKey) {
  auto h = NewHolder();
  SetBoth(*h);
  IssuedKey a = testing::IssueKey(1, KeyBytes(32), km_.master_der);
  std::string other(32, '\x5a');
  IssuedKey b = testing::IssueKey(2, other, km_.master_der);
  const std::string data = KeyBytes(300);
  const std::string enc_a = *DesOfb(KeyBytes(32).substr(0, 24), KeyBytes(32).substr(24), data);
  const std::string enc_b = *DesOfb(other.substr(0, 24), other.substr(24), data);
  // Set before the threads start: the first calls would otherwise see key 42, which matches
  // neither expected result.
  ASSERT_TRUE(Set(*h, false, a));

  // Shared between the threads without a lock, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        auto r = h->EncryptDES(data);
        // The id and the data must belong to the same key. Id 1 with the data of key 2 would mean
        // that a call had mixed two keys.
        bool ok =
            r && ((r->key_id == 1 && r->data == enc_a) || (r->key_id == 2 && r->data == enc_b));
        if (!ok) ++bad;
        ++calls;
      }
    });
  }
  // Keep replacing the key until the readers have made calls across the swaps: without the
  // cache one call takes milliseconds, so 40 swaps alone may finish before the first call.
  for (int i = 0; i < 40 || calls < 20; ++i) ASSERT_TRUE(Set(*h, false, i % 2 ? a : b));
  // Ends the readers' loops; the counters are compared after all threads have been joined.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(calls, 0);
}

TEST(KeyHolderDatabase, KeysSurviveRestartInSqlite) {
  testing::TempDir dir;
  KeyMaterial km = testing::MakeKeyMaterial();
  std::string transport = dir.Write("transport.der", km.transport_der);
  std::string ini = dir.Write("kvitra.ini", "[General]\nworkDir=" + dir.str() +
                                                "\ntransportKeyFile=" + transport +
                                                "\n[db]\ndriver=QSQLITE\nname=kvitra.db\n");
  std::string first;
  {
    // Lives only to the end of the block, so the second part has to read the keys back from the
    // database file through new objects.
    db::DatabaseHolder database(SettingsSource::ForFile(ini));
    DbConfigRows rows(database);
    KeyHolder h(SettingsSource::ForFile(ini), rows);
    ASSERT_TRUE(
        h.SetMasterKey(km.master.id, km.master.enced_key, km.master.key_hash, km.master.encedHash));
    ASSERT_TRUE(h.SetWorkingKey(km.working.id, km.working.enced_key, km.working.key_hash,
                                km.working.encedHash));
    // Kept to be compared after the restart. The same key and IV give the same bytes for the same
    // text.
    first = h.EncryptDES("receipt")->data;
    // Replacing the row goes through insert-or-replace.
    ASSERT_TRUE(h.write());
  }
  db::DatabaseHolder database(SettingsSource::ForFile(ini));
  DbConfigRows rows(database);
  KeyHolder h(SettingsSource::ForFile(ini), rows);
  auto enc = h.EncryptDES("receipt");
  ASSERT_TRUE(enc) << enc.error().message;
  EXPECT_EQ(enc->data, first);
  EXPECT_EQ(enc->key_id, 42u);
  auto missing = rows.Read("P999");
  ASSERT_FALSE(missing);
  // A missing row has its own error kind, which sets it apart from a database that cannot be read.
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace kvitra
