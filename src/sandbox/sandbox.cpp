#include "sandbox/sandbox.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "core/file_bytes.h"
#include "core/log.h"
#include "crypto/encoding.h"
#include "sandbox/key_issuer.h"
#include "sandbox/shop_data.h"

namespace kvitra::sandbox {
namespace {

// The four codes under which Prepare keeps its values. Renaming one makes the next start find
// nothing under it and generate a new value.
constexpr std::string_view kSecretCode = "S-secret";
constexpr std::string_view kTransportCode = "S-transport";
constexpr std::string_view kUserCode = "S-user";
constexpr std::string_view kPasswordCode = "S-password";
constexpr int kTransportKeyBits = 1024;  // the size terminals are given

web::ServerOptions ServerOptionsFor(const Clock& clock) {
  web::ServerOptions options;
  // The options hold the clock's address, so the caller's clock must outlive the sandbox and both
  // servers.
  options.clock = &clock;
  return options;
}

// The stored value, or `make()` saved as the value from now on.
template <class Make>
Result<std::string> Kept(SandboxStore& store, std::string_view code, Make make) {
  auto kept = store.Setting(code);
  if (!kept) return Fail(kept.error());
  if (*kept) return std::move(**kept);
  auto made = make();
  if (!made) return Fail(made.error());
  // Saved before it is handed out, and a failed save fails the call: a value used without being
  // stored would be replaced by another at the next start.
  if (auto saved = store.SaveSetting(code, *made); !saved) return Fail(saved.error());
  return std::move(*made);
}

// Gives two characters per byte: 64 for the secret's 32 bytes, 18 for the password's 9.
Result<std::string> RandomHex(size_t bytes) {
  auto random = RandomBytes(bytes);
  if (!random) return Fail(random.error());
  return HexEncode(*random);
}

// Writes the key where the terminal reads it, readable by the owner only; an identical file is
// left alone.
Status WriteTransportKey(const std::string& path, const std::string& der) {
  // A missing or unreadable file counts as different and goes on to be written.
  if (auto existing = ReadWholeFile(path); existing && existing->data == der) return {};
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::path parent = fs::path(path).parent_path(); !parent.empty())
    fs::create_directories(parent, ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(fmt::format("cannot write the transport key file {}", path));
    // Set while the file is still empty, so the key's bytes are written after the access of group
    // and others is taken away.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    out.write(der.data(), static_cast<std::streamsize>(der.size()));
    // The stream buffers its output, and a failed write would go unnoticed in its destructor;
    // flushing here brings the error out.
    if (!out.flush()) return Fail(fmt::format("cannot write the transport key file {}", path));
  }
  return {};
}

}  // namespace

Sandbox::Sandbox(SandboxOptions options, const Clock& clock, std::unique_ptr<SandboxStore> store)
    : options_(std::move(options)),
      clock_(clock),
      store_(std::move(store)),
      central_(ServerOptionsFor(clock)),
      identity_(ServerOptionsFor(clock)) {}

Sandbox::~Sandbox() { Stop(); }

Result<std::unique_ptr<Sandbox>> Sandbox::Open(SandboxOptions options, const Clock& clock) {
  std::error_code ec;
  std::filesystem::create_directories(options.folder, ec);
  if (ec) return Fail(fmt::format("cannot create the folder {}: {}", options.folder, ec.message()));
  auto store = SandboxStore::Open(options.folder);
  if (!store) return Fail(store.error());
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Sandbox> sandbox(new Sandbox(std::move(options), clock, std::move(*store)));
  if (auto prepared = sandbox->Prepare(); !prepared) return Fail(prepared.error());
  sandbox->AddRoutes();
  return sandbox;
}

Status Sandbox::Prepare() {
  // Read again for every request; a file that cannot serve is better said at start.
  if (auto shop = LoadShopData(options_.shop_data_file); !shop) return Fail(shop.error());
  auto secret = Kept(*store_, kSecretCode, [] { return RandomHex(32); });
  if (!secret) return Fail(secret.error());
  auto transport = Kept(*store_, kTransportCode, []() -> Result<std::string> {
    auto der = NewRsaKeyDer(kTransportKeyBits);
    if (!der) return Fail(der.error());
    return Base64Encode(*der);
  });
  if (!transport) return Fail(transport.error());
  auto der = Base64Decode(*transport);
  if (!der) return Fail(der.error());
  transport_der_ = std::move(*der);

  operator_.user = options_.operator_user;
  if (operator_.user.empty()) {
    auto user =
        Kept(*store_, kUserCode, []() -> Result<std::string> { return std::string("demo"); });
    if (!user) return Fail(user.error());
    operator_.user = std::move(*user);
  }
  operator_.password = options_.operator_password;
  if (operator_.password.empty()) {
    auto password = Kept(*store_, kPasswordCode, [] { return RandomHex(9); });
    if (!password) return Fail(password.error());
    operator_.password = std::move(*password);
  }

  tokens_ = std::make_unique<AccessTokens>(*secret, clock_, options_.token_lifetime);
  if (!options_.transport_key_file.empty()) {
    if (auto written = WriteTransportKey(options_.transport_key_file, transport_der_); !written)
      return written;
  }
  return {};
}

Status Sandbox::Start() {
  if (auto listening = central_.Listen(fmt::format("127.0.0.1:{}", options_.central_port));
      !listening)
    return Fail("central server: " + listening.error().message);
  if (auto listening = identity_.Listen(fmt::format("127.0.0.1:{}", options_.identity_port));
      !listening)
    return Fail("identity server: " + listening.error().message);
  central_.Start();
  identity_.Start();
  log::Info("sandbox central server on {}, identity server on {} (realm {})", CentralUrl(),
            IdentityUrl(), options_.realm);
  return {};
}

void Sandbox::Stop() {
  central_.Stop();
  identity_.Stop();
}

std::string Sandbox::CentralUrl() const {
  // Asks the server for its port, since the option may be 0 for any free one; the address is
  // therefore of use only after Start.
  return fmt::format("http://127.0.0.1:{}/", central_.Port());
}

std::string Sandbox::IdentityUrl() const {
  return fmt::format("http://127.0.0.1:{}/", identity_.Port());
}

void Sandbox::AddRoutes() {
  AddIdentityRoutes();
  AddSetupRoutes();
  AddReceiptRoutes();
}

}  // namespace kvitra::sandbox
