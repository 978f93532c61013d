/*
 * Checks both sides of ECH: loading server keys from PEM text or a watched file, and putting a
 * client's configuration list into a TLS configuration. The helpers build real material from the
 * inside out: an X25519 key, its ECHConfig, the length-prefixed record and the PEM block around
 * it. Each configuration carries its own public name, and the tests read that name back to tell
 * which keys are being served. The client checks are one template run over both TLS configuration
 * types. The last tests cover the standard client's refusal of a list and the copying of ECH
 * settings into the engine's own configuration.
 */
#include "core/engine/component/ech/ech.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ech/echparser/echparser.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::ech {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using zup::interop::dialer::TempDir;

// Key files of these tests live under the temporary folder; the home-directory record is made
// at its first use, so the variable must be set before any test runs.
const bool kSafeTmp = [] {
  // The last argument overwrites a value inherited from the environment. Without the temporary
  // folder on this list, LoadECHKey would refuse the key files as unsafe paths before opening
  // them.
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

// Appends the high byte first, as the key records and ECHConfig need: 32 becomes 00 20. Only the
// low 16 bits are kept and nothing checks the range, so callers must stay below 65536.
void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

struct X25519Key {
  Bytes priv, pub;
};

// Makes a fresh key pair and returns both halves as raw 32-byte strings, the form ECH records
// carry.
X25519Key NewX25519() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* pkey = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(pctx), 1);
  EXPECT_EQ(EVP_PKEY_keygen(pctx, &pkey), 1);
  X25519Key k{Bytes(32), Bytes(32)};
  size_t n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_private_key(pkey, k.priv.data(), &n), 1);
  // The length is both input (room in the buffer) and output (bytes written), so it is set again
  // before the second call.
  n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey, k.pub.data(), &n), 1);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  return k;
}

// One ECHConfig of version 0xFE0D for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM.
Bytes MakeECHConfig(const Bytes& pub, const std::string& public_name, uint8_t id = 1) {
  // The body is built on its own first, because its length has to be written in front of it.
  Bytes c;
  c.push_back(id);
  Put16(c, 0x0020);
  Put16(c, pub.size());
  c.insert(c.end(), pub.begin(), pub.end());
  // Four bytes of cipher suites follow, which is one suite: a two-byte KDF id and a two-byte AEAD
  // id.
  Put16(c, 4);
  Put16(c, 0x0001);
  Put16(c, 0x0001);
  c.push_back(0);
  // The public name has a one-byte length, so names passed in must not exceed 255 bytes.
  c.push_back(uint8_t(public_name.size()));
  c.insert(c.end(), public_name.begin(), public_name.end());
  // An empty extension list closes the body.
  Put16(c, 0);
  Bytes b;
  Put16(b, echparser::kVersion);
  // For a 32-byte key and "a.example" the body is 56 bytes, and version and length add four, so
  // the whole configuration takes 60.
  Put16(b, c.size());
  b.insert(b.end(), c.begin(), c.end());
  return b;
}

// Writes the layout UnmarshalECHKeys reads: private key first, then configuration, each behind its
// two-byte length. With a 60-byte configuration a record is 2 + 32 + 2 + 60 = 96 bytes.
Bytes Record(const Bytes& priv, const Bytes& config) {
  Bytes r;
  Put16(r, priv.size());
  r.insert(r.end(), priv.begin(), priv.end());
  Put16(r, config.size());
  r.insert(r.end(), config.begin(), config.end());
  return r;
}

// Wraps the base64 at 64 characters, so a 96-byte record gives 128 characters on two lines. Empty
// data gives no body line at all: the end line directly follows the start line, a case the PEM
// reader handles on a separate path.
std::string Pem(const std::string& type, const Bytes& data) {
  std::string b64 = common::encoding::base64::StdEncoding.EncodeToString(data);
  std::string out = "-----BEGIN " + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

// A server key: the X25519 key and its configuration.
struct ServerKey {
  // Must stay declared before the configuration, whose initializer reads the public key; members
  // are initialized in declaration order.
  X25519Key key = NewX25519();
  Bytes config;
  explicit ServerKey(const std::string& name) : config(MakeECHConfig(key.pub, name)) {}
  Bytes Rec() const { return Record(key.priv, config); }
  std::string File() const { return Pem("ECH KEYS", Rec()); }
};

// A configuration that does not parse comes back as a text with the reason, so a comparison of
// names fails with a readable message.
std::string PublicName(const stdtls::EncryptedClientHelloKey& k) {
  auto p = echparser::ParseECHConfig(k.Config);
  if (!p) return "unparsable: " + p.error().Message();
  return std::string(p->config.PublicName.begin(), p->config.PublicName.end());
}

// Runs good and damaged PEM texts through ParseECHKeys and compares either the exact error or the
// public names of the keys.
TEST(ParseECHKeys, Files) {
  const ServerKey a("a.example"), b("b.example");
  Bytes two = a.Rec();
  Bytes rb = b.Rec();
  two.insert(two.end(), rb.begin(), rb.end());
  Bytes short_key;  // declares a 32-byte key, holds 10 bytes
  Put16(short_key, 32);
  short_key.insert(short_key.end(), 10, 0x11);
  Bytes short_config;  // a key, then a config one byte shorter than its length says
  Put16(short_config, a.key.priv.size());
  short_config.insert(short_config.end(), a.key.priv.begin(), a.key.priv.end());
  Put16(short_config, a.config.size());
  short_config.insert(short_config.end(), a.config.begin(), a.config.end() - 1);
  Bytes key_only;  // a key and no config length at all
  // The bytes are 00 01 07. The one-byte key parses and uses up the input, so the failure comes
  // from the missing configuration length.
  Put16(key_only, 1);
  key_only.push_back(7);

  struct Case {
    std::string name, text, error;
    std::vector<std::string> names;  // public names of the loaded keys
  };
  // An empty error marks a row that must load. Text before the block is skipped, but anything left
  // after its end line is refused, be it a second valid block or a single "x". "AA=A" uses only
  // permitted characters and is refused by the base64 decoder, whereas the dash in "-AAA" is
  // already stopped by the character check. Damage inside a well-formed block is reported with the
  // prefix "parse ECH keys: ".
  const std::vector<Case> cases = {
      {"one block", a.File(), "", {"a.example"}},
      {"two records in one block", Pem("ECH KEYS", two), "", {"a.example", "b.example"}},
      {"text before the block", "keys for a.example\n" + a.File(), "", {"a.example"}},
      {"end line without a line break", a.File().substr(0, a.File().size() - 1), "", {"a.example"}},
      {"trailing second block", a.File() + b.File(), "invalid ECH keys pem", {}},
      {"trailing text", a.File() + "x", "invalid ECH keys pem", {}},
      {"wrong type", Pem("PRIVATE KEY", a.Rec()), "invalid ECH keys pem", {}},
      {"no block", "not pem at all", "invalid ECH keys pem", {}},
      {"bad base64", "-----BEGIN ECH KEYS-----\nAA=A\n-----END ECH KEYS-----\n", "invalid ECH keys pem", {}},
      {"dash in the body", "-----BEGIN ECH KEYS-----\n-AAA\n-----END ECH KEYS-----\n", "invalid ECH keys pem", {}},
      {"empty block", Pem("ECH KEYS", {}), "parse ECH keys: empty ECH keys", {}},
      {"truncated key", Pem("ECH KEYS", short_key), "parse ECH keys: error parsing private key", {}},
      {"one byte", Pem("ECH KEYS", {0}), "parse ECH keys: error parsing private key", {}},
      {"truncated config", Pem("ECH KEYS", short_config), "parse ECH keys: error parsing config", {}},
      {"no config", Pem("ECH KEYS", key_only), "parse ECH keys: error parsing config", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = ParseECHKeys(c.text);
    if (!c.error.empty()) {
      EXPECT_TRUE(!keys && keys.error().Message() == c.error) << (keys ? "loaded" : keys.error().Message());
      continue;
    }
    ASSERT_TRUE(keys.has_value()) << keys.error().Message();
    std::vector<std::string> names;
    for (const auto& k : *keys) {
      names.push_back(PublicName(k));
      // The records have no place for this flag and the parser fills only the key and the
      // configuration, so it must still be false.
      EXPECT_FALSE(k.SendAsRetry);
    }
    EXPECT_EQ(names, c.names);
  }
  auto keys = ParseECHKeys(a.File());
  ASSERT_TRUE(keys.has_value());
  // Compares the raw bytes as well, since a public name alone would not reveal a wrong private
  // key.
  EXPECT_EQ((*keys)[0].PrivateKey, a.key.priv);
  EXPECT_EQ((*keys)[0].Config, a.config);
}

// Calls the installed callback the way a server would on a client hello and returns the public
// names. A missing callback and an error also become list entries, so every outcome can be
// compared with one expected list.
std::vector<std::string> Served(const stdtls::Config& cfg) {
  if (!cfg.get_encrypted_client_hello_keys) return {"no callback"};
  auto keys = cfg.get_encrypted_client_hello_keys(stdtls::ClientHelloInfo{"a.example"});
  if (!keys) return {"error: " + keys.error().Message()};
  std::vector<std::string> names;
  for (const auto& k : *keys) names.push_back(PublicName(k));
  return names;
}

// Checks how LoadECHKey tells its inputs apart: empty text, inline PEM, or otherwise a path that
// must be permitted, readable, small enough and parse.
TEST(LoadECHKey, InlinePathAndUnsafePath) {
  const ServerKey a("a.example"), b("b.example");
  TempDir dir;
  const std::string file = dir.Write("ech.pem", b.File());
  const std::string garbage = dir.Write("garbage.pem", "garbage");
  // One byte over the limit, 1048577 in all. A file of exactly the limit would still be read.
  const std::string huge = dir.Write("huge.pem", std::string(kMaxKeysFileSize + 1, 'A'));
  // A failure reports both attempts. The first half is the same in each failing row, because none
  // of those texts holds a PEM block; only the path error differs.
  const std::string prefix = "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ";
  struct Case {
    std::string name, text, error;  // error: the expected prefix after `prefix`
    std::vector<std::string> served;
    bool watching = false;
  };
  // The path outside the allowed directories must fail on the path rule and not with a "no such
  // file" error, which shows that the rule is applied before the file is opened.
  const std::vector<Case> cases = {
      {"empty", "", "", {"no callback"}},
      {"inline", a.File(), "", {"a.example"}},
      {"path", file, "", {"b.example"}, true},
      {"path outside the allowed directories", "/etc/zup-ech-none.pem",
       "path is not subpath of home directory or SAFE_PATHS: /etc/zup-ech-none.pem", {}},
      {"missing file", dir.path() + "/none.pem",
       "open " + dir.path() + "/none.pem: no such file or directory", {}},
      {"file that does not parse", garbage, "invalid ECH keys pem", {}},
      {"file too large", huge, "read " + huge + ": file larger than", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdtls::Config cfg;
    auto r = LoadECHKey(c.text, cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // Only the start is compared, since the row for the large file leaves out the number of
      // bytes that ends its message.
      EXPECT_TRUE(r.error().Message().starts_with(prefix + c.error)) << r.error().Message();
      // A failed load must not leave a callback behind in the configuration.
      EXPECT_FALSE(cfg.get_encrypted_client_hello_keys);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(Served(cfg), c.served);
    // target gives null when no callback is installed, so the empty row skips this check. Inline
    // keys have no file behind them and must report that nothing is watched.
    if (auto* src = cfg.get_encrypted_client_hello_keys.target<KeySource>()) {
      EXPECT_EQ(src->Watching(), c.watching);
    }
  }
}

// Keeps the lines the log writes, for the reload warning.
struct LogLines {
  // Static because the writer lambda captures nothing and is given no context pointer. The lock
  // lets the log write from another thread while the test searches the text. The text is not
  // cleared, so lines from an earlier instance would still be found.
  static inline std::mutex mu;
  static inline std::string text;
  LogLines() {
    log::SetConsoleWriter(
        [](void*, std::string_view line) {
          std::lock_guard lock(mu);
          text += std::string(line) + "\n";
        },
        nullptr);
  }
  // Takes the writer away again, so later log lines are no longer collected.
  ~LogLines() { log::SetConsoleWriter(nullptr, nullptr); }
  bool Has(std::string_view s) const {
    std::lock_guard lock(mu);
    return text.find(s) != std::string::npos;
  }
};

// Follows one key file through a good reload, a failed reload and the release of the last
// configuration copy.
TEST(LoadECHKey, WatchedFileReloadsUntilReleased) {
  const ServerKey a("a.example"), b("b.example"), c("c.example");
  TempDir dir;
  const std::string file = dir.Write("ech.pem", a.File());
  auto cfg = std::make_unique<stdtls::Config>();
  ASSERT_TRUE(LoadECHKey(file, *cfg).has_value());
  // Points into the callback held by the configuration, so it must not be used after that
  // configuration is reset below.
  const auto* src = cfg->get_encrypted_client_hello_keys.target<KeySource>();
  ASSERT_TRUE(src != nullptr);
  ASSERT_TRUE(src->Watching());
  EXPECT_EQ(Served(*cfg), std::vector<std::string>{"a.example"});

  // New keys take over.
  uint64_t seen = src->WaitReload(0, 0ms);
  // The reload count was read before this write. Taken afterwards, it could already include the
  // reload being waited for, and the wait would then run to its timeout.
  dir.Write("ech.pem", b.File());
  // Loops until the new keys are served, because a finished reload need not be the one that saw
  // the complete file. Each round waits for a reload past the last count, and twenty rounds of
  // five seconds bound the whole wait.
  for (int i = 0; i < 20 && Served(*cfg) != std::vector<std::string>{"b.example"}; i++) seen = src->WaitReload(seen, 5s);
  EXPECT_EQ(Served(*cfg), std::vector<std::string>{"b.example"});

  // A file that no longer parses: the keys held before stay, with a warning.
  {
    LogLines lines;
    seen = src->WaitReload(0, 0ms);
    dir.Write("ech.pem", "garbage");
    // The served keys do not change on a failed reload, so the log line is the only sign to wait
    // for. Failed reloads are counted too, which is why WaitReload still wakes up.
    for (int i = 0; i < 20 && !lines.Has("reload ECH keys"); i++) seen = src->WaitReload(seen, 5s);
    EXPECT_TRUE(lines.Has("reload ECH keys " + file + " failed, keeping the previous ones: invalid ECH keys pem"));
    // The server must go on with the last good keys instead of an empty set.
    EXPECT_EQ(Served(*cfg), std::vector<std::string>{"b.example"});
  }

  // Copies of the configuration share the key set; the watcher stops with the last one.
  auto copy = std::make_unique<stdtls::Config>(*cfg);
  // Taken while the first configuration still exists, as the source pointer dies with it. Being
  // weak, it does not keep the key set alive.
  std::weak_ptr<const void> life = src->Lifetime();
  cfg.reset();
  EXPECT_FALSE(life.expired());
  // The earlier pointer is dangling by now, so the source is looked up again in the surviving
  // copy.
  const auto* copy_src = copy->get_encrypted_client_hello_keys.target<KeySource>();
  ASSERT_TRUE(copy_src != nullptr);
  seen = copy_src->WaitReload(0, 0ms);
  // Proves that the copy not only shares the old keys but also still receives reloads after the
  // original is gone.
  dir.Write("ech.pem", c.File());
  for (int i = 0; i < 20 && Served(*copy) != std::vector<std::string>{"c.example"}; i++)
    seen = copy_src->WaitReload(seen, 5s);
  EXPECT_EQ(Served(*copy), std::vector<std::string>{"c.example"});
  copy.reset();
  // Checked without waiting, so the key set must be freed by the time the last copy's destructor
  // returns.
  EXPECT_TRUE(life.expired());
  // Writes after the release reach nobody (a watcher left running would touch freed state).
  dir.Write("ech.pem", a.File());
}

// A getter that records the names it is asked for.
struct Getter {
  // Lists each server name asked for, so a test can check both the name and how often the getter
  // ran.
  std::vector<std::string> asked;
  Result<Bytes> answer = Bytes{0, 1, 2};
  // The callback keeps a plain pointer to this object, so the getter must outlive the
  // configuration and must not be moved while that is in use.
  ConfigPtr Config() {
    auto c = std::make_shared<ech::Config>();
    c->GetEncryptedClientHelloConfigList = [this](Context, std::string name) -> awaitable<Result<Bytes>> {
      asked.push_back(name);
      co_return answer;
    };
    return c;
  }
};

// Picks the handler by configuration type at compile time, so the template below can test both
// with the same code. The configuration is held by reference and must live until the coroutine has
// finished.
template <class TLSConfig>
awaitable<Result<void>> Apply(ConfigPtr c, TLSConfig& cfg) {
  Context ctx;
  if constexpr (std::is_same_v<TLSConfig, stdtls::Config>) {
    co_return co_await ClientHandle(std::move(c), ctx, cfg);
  } else {
    co_return co_await ClientHandleUTLS(std::move(c), ctx, cfg);
  }
}

// Shared body for both TLS configuration types: version raising, the null configuration, and
// getters that fail or return nothing.
template <class TLSConfig>
void CheckClientHandle() {
  struct Case {
    uint16_t min, max, want_min, want_max;
  };
  // Zero means unset and stays zero, while any other version below TLS 1.3 is raised to it. Both
  // bounds need this: with 1.2 and 1.2, raising only the minimum would leave a range from 1.3 to
  // 1.2 that nothing can satisfy.
  const std::vector<Case> versions = {
      {stdtls::VersionTLS12, stdtls::VersionTLS12, stdtls::VersionTLS13, stdtls::VersionTLS13},
      {0, 0, 0, 0},
      {stdtls::VersionTLS12, 0, stdtls::VersionTLS13, 0},
      {0, stdtls::VersionTLS12, 0, stdtls::VersionTLS13},
      {stdtls::VersionTLS10, stdtls::VersionTLS13, stdtls::VersionTLS13, stdtls::VersionTLS13},
      {stdtls::VersionTLS13, stdtls::VersionTLS13, stdtls::VersionTLS13, stdtls::VersionTLS13},
  };
  const Error cause = NewError("no HTTPS record");
  Getter failing;
  failing.answer = cause;
  Getter empty;
  empty.answer = Bytes{};
  // Held as pointers, because the callbacks refer to the getter objects themselves and copies
  // would not be the ones recording.
  const std::vector<Getter*> bad = {&failing, &empty};
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    for (const auto& v : versions) {
      // A new getter for each row, so its list must hold exactly one name after one call.
      Getter g;
      TLSConfig cfg;
      cfg.server_name = "real.example";
      cfg.min_version = v.min;
      cfg.max_version = v.max;
      ConfigPtr c = g.Config();
      auto r = co_await Apply(c, cfg);
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(g.asked, std::vector<std::string>{"real.example"});
      EXPECT_EQ(cfg.encrypted_client_hello_config_list, (Bytes{0, 1, 2}));
      EXPECT_EQ(cfg.min_version, v.want_min) << v.min << "/" << v.max;
      EXPECT_EQ(cfg.max_version, v.want_max) << v.min << "/" << v.max;
    }

    // No configuration: nothing changes.
    TLSConfig plain;
    plain.min_version = stdtls::VersionTLS12;
    ConfigPtr none;
    // The null pointer must be accepted as success without looking at the versions, so the old
    // minimum of TLS 1.2 stays.
    EXPECT_TRUE(co_await Apply(none, plain));
    EXPECT_TRUE(plain.encrypted_client_hello_config_list.empty());
    EXPECT_EQ(plain.min_version, stdtls::VersionTLS12);

    // A failing getter, and one that gives no list: the configuration is left as it was.
    for (Getter* g : bad) {
      TLSConfig cfg;
      cfg.min_version = stdtls::VersionTLS12;
      ConfigPtr c = g->Config();
      auto r = co_await Apply(c, cfg);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_TRUE(r.error().Message().starts_with("resolve ECH config error: ")) << r.error().Message();
      }
      EXPECT_TRUE(cfg.encrypted_client_hello_config_list.empty());
      // The versions are raised only after a usable list has arrived, so a failure must leave the
      // minimum untouched.
      EXPECT_EQ(cfg.min_version, stdtls::VersionTLS12);
    }
    TLSConfig cfg;
    ConfigPtr fc = failing.Config(), ec = empty.Config();
    auto r = co_await Apply(fc, cfg);
    // The cause is wrapped, not just quoted in the text, so callers can still recognise the
    // original error with Is.
    EXPECT_TRUE(!r && r.error().Message() == "resolve ECH config error: no HTTPS record" && Is(r.error(), cause));
    r = co_await Apply(ec, cfg);
    // An empty list must be an error, since going on without one would send the real server name
    // unencrypted.
    EXPECT_TRUE(!r && r.error().Message() == "resolve ECH config error: ech: empty configuration list");
  }));
}

TEST(ClientHandle, StandardConfiguration) { CheckClientHandle<stdtls::Config>(); }
TEST(ClientHandle, EngineClientConfiguration) { CheckClientHandle<utls::Config>(); }

TEST(ClientHandle, StandardClientRefusesAnECHList) {
  // The standard client cannot encrypt the hello, so it must not send one at all.
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->server_name = "real.example";
  // Any non-empty list asks for ECH. The errors expected below speak of missing support, not of a
  // malformed list.
  cfg->encrypted_client_hello_config_list = MakeECHConfig(NewX25519().pub, "public.example");
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln.has_value());
    if (!ln) co_return;
    Context ctx;
    const AddrPort addr(IP::V4(127, 0, 0, 1), (*ln)->Addr().Port());
    auto raw = co_await DialTCP(ctx, addr);
    EXPECT_TRUE(raw.has_value());
    if (!raw) co_return;
    // Keeps the far end of the connection, from which the test can later see whether any bytes
    // were sent.
    auto peer = co_await (*ln)->Accept();
    EXPECT_TRUE(peer.has_value());
    if (!peer) co_return;
    // Both entry points, the direct constructor and the coroutine with the handshake, must refuse
    // with the same message.
    auto direct = stdtls::Client(*raw, cfg);
    EXPECT_TRUE(!direct && direct.error().Message() ==
                               "tls: Encrypted Client Hello is not supported by the standard TLS client");
    ConnPtr conn = *raw;
    std::shared_ptr<const stdtls::Config> ccfg = cfg;
    auto tls = co_await stdtls::ClientTLS(ctx, conn, ccfg);
    EXPECT_TRUE(!tls && tls.error().Message() == "tls: Encrypted Client Hello is not supported by the standard TLS client");
    // The connection was closed before a single byte (a hello with the real name) went out.
    Bytes buf(64);
    (void)(*peer)->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    // A closed connection shows up as zero bytes or as an error other than a timeout. A timeout
    // would mean that it is still open, and the two-second deadline turns that into a failed check
    // instead of a hang.
    auto n = co_await (*peer)->Read(buf);
    EXPECT_TRUE(n ? *n == 0 : !IsTimeout(n.error())) << (n ? std::to_string(*n) : n.error().Message());
  }));
}

// Checks that UConfig copies the list, the keys and the rejection callback from the standard
// configuration into the engine's own.
TEST(UConfig, CarriesTheECHSettings) {
  stdtls::Config cfg;
  cfg.encrypted_client_hello_config_list = {9, 8, 7};
  // The order is configuration, private key, retry flag. The two entries differ in lengths and
  // flag, so a swapped field or a mixed-up entry would be noticed.
  cfg.encrypted_client_hello_keys = {{{1, 2}, {3}, false}, {{4}, {5, 6}, true}};
  std::vector<stdtls::ConnectionState> seen;
  // Records the state it receives and accepts a single name, which lets the test check both the
  // argument and the returned result.
  cfg.encrypted_client_hello_rejection_verify = [&seen](const stdtls::ConnectionState& st) -> Result<void> {
    seen.push_back(st);
    if (st.server_name != "public.example") return NewError("wrong name");
    return Ok();
  };
  auto u = tls::UConfig(cfg);
  EXPECT_EQ(u->encrypted_client_hello_config_list, (Bytes{9, 8, 7}));
  ASSERT_EQ(u->encrypted_client_hello_keys.size(), 2u);
  EXPECT_EQ(u->encrypted_client_hello_keys[0].config, (Bytes{1, 2}));
  EXPECT_EQ(u->encrypted_client_hello_keys[0].private_key, (Bytes{3}));
  EXPECT_FALSE(u->encrypted_client_hello_keys[0].send_as_retry);
  EXPECT_EQ(u->encrypted_client_hello_keys[1].config, (Bytes{4}));
  EXPECT_EQ(u->encrypted_client_hello_keys[1].private_key, (Bytes{5, 6}));
  EXPECT_TRUE(u->encrypted_client_hello_keys[1].send_as_retry);
  ASSERT_TRUE(bool(u->encrypted_client_hello_rejection_verify));
  // The copied callback takes the engine's own state type while the original expects the standard
  // one, so the call has to convert the fields on the way.
  utls::ConnectionState st;
  st.version = stdtls::VersionTLS13;
  st.server_name = "public.example";
  st.handshake_complete = true;
  EXPECT_TRUE(u->encrypted_client_hello_rejection_verify(st).has_value());
  st.server_name = "other.example";
  auto r = u->encrypted_client_hello_rejection_verify(st);
  // The error of the original callback must come back unchanged through the converted one.
  EXPECT_TRUE(!r && r.error().Message() == "wrong name");
  ASSERT_EQ(seen.size(), 2u);
  // Version, handshake flag and acceptance flag are read from the recorded state, to show that
  // more than the server name survives the conversion.
  EXPECT_EQ(seen[0].version, stdtls::VersionTLS13);
  EXPECT_TRUE(seen[0].handshake_complete);
  EXPECT_FALSE(seen[0].ech_accepted);
  // Without a callback none is made up.
  EXPECT_FALSE(tls::UConfig(stdtls::Config{})->encrypted_client_hello_rejection_verify);
}

}  // namespace
}  // namespace engine::component::ech
