/*
 * Makes a short-lived certificate chain with OpenSSL and runs a small HTTP/1.1 server on Qt's
 * event loop that answers from scripts. A connection collects bytes until one whole request is in;
 * the request is recorded, then matched against the queued answers, and after those against the
 * handlers, the fallback and the built-in defaults. The chosen answer is written at once or parked
 * until release() sends it. No thread is started, so nothing moves unless the caller turns the
 * event loop, which waitFor() does. Connections are shared by the list of open ones and referred
 * to weakly elsewhere, so an answer whose client has gone is dropped.
 */
#include "client/testing/fake_panel.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zup::testing {

namespace fake_panel_detail {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns the null or zero results of OpenSSL into an exception that names the step; keys and
// certificates already made are freed by their smart pointers as it unwinds.
void Check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + step + " failed");
}

Pkey MakeKey() {
  Pkey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// Some values are computed from the context rather than taken as text: "hash" digests the public
// key of `cert`, and "keyid" copies the key identifier of `issuer`. So the public key must be set
// before this runs, and the issuer must already carry its own identifier.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // The certificate takes a copy, appended at the end (-1), so the extension is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed certificate: the certificate then stands in as its own
// issuer and is signed with its own key. The signature covers all other fields, so signing has to
// stay the last step.
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new());
  Check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits its 16 bytes as a positive DER integer; otherwise the
  // encoding would need a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past keeps the certificate valid for a client whose clock runs a
  // little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients check the host against these names. origin() uses the bare address, so the IP entry
    // is the one that has to match there.
    AddExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // X509_sign returns the size of the signature, and 0 on failure, hence the comparison with 0.
  Check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signature");
  return cert;
}

// The data pointer refers to memory owned by the BIO, so the text is copied into the string before
// the BIO is freed.
std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// No cipher and no passphrase are given, so the key is written unencrypted and can be imported
// without a password.
std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 may have.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  std::size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// A status missing from the table still gets a valid status line, for example "HTTP/1.1 429
// Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// The parameter type lets callers pass a braced list: {{"message", "x"}} becomes the object
// {"message":"x"}.
std::string JsonAnswerBody(const nlohmann::json& j) { return j.dump(); }

}  // namespace fake_panel_detail

// The CA's private key lives only in this function, so no further certificate can be issued under
// this CA afterwards. The leaf goes through PEM text because that is the form Qt imports.
std::shared_ptr<TestCa> TestCa::create(const std::string& dir) {
  auto out = std::make_shared<TestCa>();
  fake_panel_detail::Pkey caKey = fake_panel_detail::MakeKey();
  fake_panel_detail::Cert caCert = fake_panel_detail::MakeCert(caKey.get(), "Zup Fake Panel CA", nullptr, nullptr, true);
  fake_panel_detail::Pkey leafKey = fake_panel_detail::MakeKey();
  fake_panel_detail::Cert leafCert = fake_panel_detail::MakeCert(leafKey.get(), "localhost", caCert.get(), caKey.get(), false);
  out->caPem_ = fake_panel_detail::Pem(caCert.get());
  out->leafPem_ = fake_panel_detail::Pem(leafCert.get());
  out->leafKeyPem_ = fake_panel_detail::Pem(leafKey.get());
  out->leaf_ = QSslCertificate(QByteArray::fromStdString(out->leafPem_), QSsl::Pem);
  out->leafKey_ = QSslKey(QByteArray::fromStdString(out->leafKeyPem_), QSsl::Ec, QSsl::Pem);
  fake_panel_detail::Check(!out->leaf_.isNull() && !out->leafKey_.isNull(), "Qt import");
  out->caPath_ = dir + "/test-ca.pem";
  // The temporary stream is closed at the end of this statement, so the file is flushed before the
  // path is handed out.
  std::ofstream(out->caPath_, std::ios::binary | std::ios::trunc) << out->caPem_;
  return out;
}

// The body is not parsed, so malformed JSON can be served under the JSON content type too.
PanelAnswer PanelAnswer::json(int status, std::string body) {
  PanelAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

std::optional<std::string> PanelRequest::header(const std::string& name) const {
  const std::string want = fake_panel_detail::Lower(name);
  for (const auto& [k, v] : headers) {
    if (fake_panel_detail::Lower(k) == want) return v;
  }
  return std::nullopt;
}

// The state of one client socket. The buffer keeps partial requests between reads, and the
// QPointer turns null once Qt deletes the socket. `busy` is set with the first complete request
// and not cleared, which fits the "Connection: close" sent with answers: one connection serves one
// request.
struct FakePanel::Connection {
  QPointer<QTcpSocket> socket;
  QByteArray buffer;
  bool busy = false;  // a request of this connection awaits its answer
};

FakePanel::FakePanel(std::shared_ptr<TestCa> ca, QObject* parent) : QObject(parent), ca_(std::move(ca)) {}

FakePanel::~FakePanel() {
  for (auto& c : connections_) {
    if (c->socket) {
      // Signals are cut before abort(), which would otherwise emit disconnected() and run the
      // handler that erases from connections_ while this loop walks it.
      c->socket->disconnect(this);
      c->socket->abort();
      delete c->socket.data();
    }
  }
}

bool FakePanel::listen() {
  if (ca_) {
    auto server = std::make_unique<QSslServer>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(ca_->leaf());
    config.setPrivateKey(ca_->leafKey());
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Only HTTP/1.1 is offered in the TLS negotiation, since onReadable() parses its plain text
    // form.
    config.setAllowedNextProtocols({QByteArray(QSslConfiguration::NextProtocolHttp1_1)});
    server->setSslConfiguration(config);
    QObject::connect(server.get(), &QSslServer::errorOccurred, this,
                     [](QSslSocket* s, QAbstractSocket::SocketError) { s->abort(); });
    server_ = std::move(server);
  } else {
    server_ = std::make_unique<QTcpServer>();
  }
  // Port 0 lets the system pick a free port, which port() then reports.
  if (!server_->listen(QHostAddress("127.0.0.1"), 0)) return false;
  // For TLS this signal comes when the socket is queued after its handshake, whereas newConnection
  // can come earlier. The loop drains the queue, as more than one socket may be waiting.
  QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
    while (QTcpSocket* s = server_->nextPendingConnection()) onConnection(s);
  });
  return true;
}

int FakePanel::port() const { return server_ ? server_->serverPort() : 0; }

// Meaningful only after listen() has succeeded; before that the port in the text is 0.
std::string FakePanel::origin() const {
  return std::string(ca_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakePanel::script(const std::string& method, const std::string& target, PanelAnswer answer) {
  routes_[method + " " + target].push_back(std::move(answer));
}

void FakePanel::setHandler(const std::string& method, const std::string& path, Handler handler) {
  handlers_[method + " " + path] = std::move(handler);
}

// The whole header value is the token, with no scheme prefix removed. Revocations are looked up
// first, so a revoked token gets its own status although its account entry remains; a missing
// header is looked up as an empty token.
std::optional<PanelAnswer> FakePanel::rejectUnlessSignedIn(const PanelRequest& r) const {
  const std::string token = r.header("Authorization").value_or("");
  if (auto rev = revoked_.find(token); rev != revoked_.end()) {
    return PanelAnswer::json(rev->second, fake_panel_detail::JsonAnswerBody({{"message", "未登录或登陆已过期"}}));
  }
  if (accounts_.find(token) == accounts_.end()) {
    return PanelAnswer::json(403, fake_panel_detail::JsonAnswerBody({{"message", "未登录或登陆已过期"}}));
  }
  return std::nullopt;
}

void FakePanel::setOriginList(const std::vector<std::string>& urls) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& u : urls) list.push_back({{"url", u}});
  originListBody_ = list.dump();
}

void FakePanel::setOriginListBody(std::string rawBody) { originListBody_ = std::move(rawBody); }

// Adding a token again also lifts an earlier revocation.
void FakePanel::addAccount(const std::string& token, const std::string& email) {
  accounts_[token] = email;
  revoked_.erase(token);
}
void FakePanel::revokeToken(const std::string& token, int status) { revoked_[token] = status; }
void FakePanel::rejectCredential(const std::string& credential, int status) { rejectedCredentials_[credential] = status; }

// Matches the path alone, so requests with different methods or queries are counted together.
std::vector<PanelRequest> FakePanel::requestsTo(const std::string& path) const {
  std::vector<PanelRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int FakePanel::countTo(const std::string& path) const { return static_cast<int>(requestsTo(path).size()); }

// The predicate is tested before the deadline, so a condition that already holds gives true even
// with a timeout of 0.
bool FakePanel::waitFor(const std::function<bool()>& predicate, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!predicate()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

// The count covers all requests since the panel was made: with two already received, waiting for
// one more means passing 3.
bool FakePanel::waitForRequests(const std::string& path, int count, int timeoutMs) {
  return waitFor([&] { return countTo(path) >= count; }, timeoutMs);
}

void FakePanel::release(int count) {
  int n = count < 0 ? static_cast<int>(held_.size()) : std::min<int>(count, static_cast<int>(held_.size()));
  // The batch is taken out of held_ before anything is sent, so the loop runs over its own copy.
  // Asking for 5 with 2 held sends 2, and an answer whose connection is gone still uses up a
  // place.
  std::vector<std::pair<std::weak_ptr<Connection>, PanelAnswer>> now(held_.begin(), held_.begin() + n);
  held_.erase(held_.begin(), held_.begin() + n);
  for (auto& [weak, answer] : now) {
    answer.hold = false;
    if (auto c = weak.lock()) send(c, answer);
  }
}

int FakePanel::heldCount() const { return static_cast<int>(held_.size()); }

int FakePanel::openConnections() const {
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(), [](const auto& c) {
    return c->socket && c->socket->state() == QAbstractSocket::ConnectedState;
  }));
}

void FakePanel::onConnection(QTcpSocket* socket) {
  auto c = std::make_shared<Connection>();
  c->socket = socket;
  connections_.push_back(c);
  // The callbacks hold the connection weakly, so erasing it from connections_ really ends it and
  // held answers for it can no longer be sent.
  std::weak_ptr<Connection> weak = c;
  QObject::connect(socket, &QTcpSocket::readyRead, this, [this, weak] {
    if (auto conn = weak.lock()) onReadable(conn);
  });
  QObject::connect(socket, &QTcpSocket::disconnected, this, [this, weak] {
    auto conn = weak.lock();
    if (!conn) return;
    // Deletion is deferred because this runs inside a signal of that very socket.
    if (conn->socket) conn->socket->deleteLater();
    std::erase(connections_, conn);
  });
  // Bytes may have arrived before readyRead was connected and would not be announced again, so
  // they are read now.
  onReadable(c);
}

void FakePanel::onReadable(const std::shared_ptr<Connection>& c) {
  if (!c->socket) return;
  c->buffer += c->socket->readAll();
  // One request at a time per connection; the next is read once this one is answered.
  while (!c->busy) {
    const qsizetype end = c->buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const std::string head = c->buffer.left(end).toStdString();
    PanelRequest r;
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    std::size_t sp1 = requestLine.find(' ');
    std::size_t sp2 = requestLine.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      c->socket->abort();
      return;
    }
    r.method = requestLine.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
    // "/a?b=1", split into path "/a" and query "b=1".
    r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    std::size_t length = 0;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      const std::string line = head.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = fake_panel_detail::Trim(line.substr(colon + 1));
        if (fake_panel_detail::Lower(name) == "content-length") length = std::stoul(value);
        r.headers.emplace_back(std::move(name), std::move(value));
      }
      pos = next + 2;
    }
    const qsizetype total = end + 4 + static_cast<qsizetype>(length);
    // An incomplete body leaves the buffer untouched, and the head is parsed again at the next
    // read. With the head ending at 50 and a length of 10, 64 bytes are needed.
    if (c->buffer.size() < total) return;
    r.body = c->buffer.mid(end + 4, static_cast<qsizetype>(length)).toStdString();
    c->buffer.remove(0, total);
    c->busy = true;
    handle(c, std::move(r));
  }
}

void FakePanel::handle(const std::shared_ptr<Connection>& c, PanelRequest request) {
  // Recorded before an answer is chosen, so requests that are held or closed unanswered still show
  // up in the counts.
  requests_.push_back(request);
  PanelAnswer answer;
  auto take = [&](const std::string& key) {
    auto it = routes_.find(key);
    if (it == routes_.end() || it->second.empty()) return false;
    answer = std::move(it->second.front());
    it->second.pop_front();
    return true;
  };
  // The exact target goes first: "GET /x?a=1" is tried before "GET /x". A scripted answer is used
  // once, and an empty queue leads to the defaults.
  if (!take(request.method + " " + request.target) && !take(request.method + " " + request.path)) {
    answer = defaultAnswer(request);
  }
  if (answer.hold) {
    held_.emplace_back(c, std::move(answer));
    return;
  }
  send(c, answer);
}

// The order decides who answers: the origin list comes before the handlers, so only a scripted
// answer can replace it, while handlers and the fallback can override the built-in routes below.
PanelAnswer FakePanel::defaultAnswer(const PanelRequest& r) {
  using nlohmann::json;
  if (r.method == "GET" && r.path == kListPath) {
    return PanelAnswer::json(200, originListBody_);
  }
  if (auto handler = handlers_.find(r.method + " " + r.path); handler != handlers_.end()) return handler->second(r);
  if (fallback_) {
    if (std::optional<PanelAnswer> answer = fallback_(r)) return *answer;
  }
  if (r.method == "GET" && r.path == "/api/v1/guest/comm/config") {
    return PanelAnswer::json(200, fake_panel_detail::JsonAnswerBody({{"status", "success"},
                                                  {"data",
                                                   {{"is_email_verify", 0},
                                                    {"is_invite_force", 0},
                                                    {"email_whitelist_suffix", json::array()}}}}));
  }
  if (r.method == "GET" && r.path == "/api/v1/user/info") {
    if (auto refused = rejectUnlessSignedIn(r)) return *refused;
    // The lookup cannot fail here, because the check above lets through only tokens present in
    // accounts_.
    const std::string& email = accounts_.at(r.header("Authorization").value_or(""));
    return PanelAnswer::json(200, fake_panel_detail::JsonAnswerBody({{"status", "success"}, {"data", {{"email", email}}}}));
  }
  if (r.method == "POST" && r.path == "/api/v1/analytics/register") {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("installation_id")) {
      return PanelAnswer::json(422, fake_panel_detail::JsonAnswerBody({{"message", "invalid registration"}}));
    }
    std::string credential = nextCredential_;
    nextCredential_.clear();
    // The number follows all credentials issued so far, preset ones included: after one preset
    // credential the next generated one is "cred-2".
    if (credential.empty()) credential = "cred-" + std::to_string(credentials_.size() + 1);
    credentials_.push_back(credential);
    return PanelAnswer::json(200, fake_panel_detail::JsonAnswerBody({{"data", {{"credential", credential}}}}));
  }
  if (r.method == "POST" && r.path == "/api/v1/analytics/heartbeat") {
    const std::string credential = r.header("X-Installation-Credential").value_or("");
    // Rejections are checked before issuance, so a rejected credential answers with its chosen
    // status whether or not it was ever handed out.
    if (auto rej = rejectedCredentials_.find(credential); rej != rejectedCredentials_.end()) {
      return PanelAnswer::json(rej->second, fake_panel_detail::JsonAnswerBody({{"message", "credential rejected"}}));
    }
    if (std::find(credentials_.begin(), credentials_.end(), credential) == credentials_.end()) {
      return PanelAnswer::json(401, fake_panel_detail::JsonAnswerBody({{"message", "unknown credential"}}));
    }
    return PanelAnswer::json(200, fake_panel_detail::JsonAnswerBody({{"status", "success"}}));
  }
  return PanelAnswer::json(404, fake_panel_detail::JsonAnswerBody({{"message", "Not Found"}}));
}

// Compares whole parts from their start, so "token" does not match "mytoken=1". In "a=1&token=x=y"
// the second part starts at 4 and yields "x=y". An absent name and an empty value give the same
// result.
std::string QueryParameter(const std::string& query, const std::string& name) {
  const std::string prefix = name + "=";
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(start, end - start);
    if (part.rfind(prefix, 0) == 0) return part.substr(prefix.size());
    start = end + 1;
  }
  return {};
}

void FakePanel::send(const std::shared_ptr<Connection>& c, const PanelAnswer& answer) {
  if (!c->socket) return;
  if (answer.closeUnanswered && !answer.stallAfter) {
    c->socket->disconnectFromHost();
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + fake_panel_detail::Reason(answer.status) + "\r\n";
  for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
  // Announces the full body even when fewer bytes follow, which is how the client can tell that a
  // cut or stalled answer is incomplete.
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += answer.body;
  // A body of 10 bytes is announced as 10 and sent as 9. An empty body has nothing to cut and
  // takes the paths below; when it does apply, this comes before `stallAfter`.
  if (answer.cutLastByte && !answer.body.empty()) {
    out.pop_back();
    c->socket->write(out.data(), static_cast<qint64>(out.size()));
    c->socket->disconnectFromHost();
    return;
  }
  if (answer.stallAfter) {
    // The limit counts from the status line, not the body: 12 sends just "HTTP/1.1 200". A limit
    // beyond the end sends everything, and the connection stays open unless closing was asked for
    // too.
    out.resize(std::min(out.size(), *answer.stallAfter));
    c->socket->write(out.data(), static_cast<qint64>(out.size()));
    if (answer.closeUnanswered) c->socket->disconnectFromHost();
    return;
  }
  c->socket->write(out.data(), static_cast<qint64>(out.size()));
  // disconnectFromHost() lets Qt write out the pending bytes first; abort() would discard them.
  c->socket->disconnectFromHost();
}

}  // namespace zup::testing
