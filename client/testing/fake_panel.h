// The fake service panel the panel tests talk to: HTTP/1.1 over TLS (Qt's QSslServer) on
// 127.0.0.1, in the test's own process, so a test scripts it, inspects what it received
// and moves the fake clock on one event loop. Its certificate comes from a test CA made
// per program (`TestCa`); the client under test trusts that CA only through the HTTP
// overrides' trust-store input.
//
// Each route (method and path, optionally with its query) has a queue of scripted answers;
// an empty queue falls back to the stateful defaults: the origin list, the guest
// configuration, the analytics registration and heartbeat, and the signed-in user's
// information behind the account tokens, which a test may revoke (401 or 403).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

class QSslServer;
class QTcpServer;
class QTcpSocket;

namespace zup::testing {

// A CA and a leaf for localhost and 127.0.0.1 under it (EC P-256, valid for a few days),
// made in memory with OpenSSL. The CA's PEM is also written to a file, the form the HTTP
// overrides read trust roots in.
class TestCa {
 public:
  // Makes a fresh CA; `dir` receives "test-ca.pem". Raises std::runtime_error on failure.
  static std::shared_ptr<TestCa> create(const std::string& dir);

  const std::string& caPem() const { return caPem_; }
  const std::string& caPath() const { return caPath_; }
  const QSslCertificate& leaf() const { return leaf_; }
  const QSslKey& leafKey() const { return leafKey_; }
  const std::string& leafPem() const { return leafPem_; }
  const std::string& leafKeyPem() const { return leafKeyPem_; }

 private:
  std::string caPem_, caPath_, leafPem_, leafKeyPem_;
  QSslCertificate leaf_;
  QSslKey leafKey_;
};

using PanelHeaders = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct PanelAnswer {
  int status = 200;
  PanelHeaders headers{};  // sent as given; Content-Length is added
  std::string body{};      // raw bytes
  bool hold = false;       // kept until release()
  std::optional<std::size_t> stallAfter{};  // sends this many bytes of the response, then nothing
  // Closes the connection without a byte, or after the `stallAfter` bytes when both are set
  // (Qt sends a request again once when the connection closes before any answer byte).
  bool closeUnanswered = false;
  // Sends the whole answer but the last byte of its body, then closes: a reply lost after its
  // head, which Qt does not send again.
  bool cutLastByte = false;

  static PanelAnswer json(int status, std::string body);
};

// The value of the query parameter `name` as sent, without decoding (clients send the
// values they were given); empty when it is absent.
std::string QueryParameter(const std::string& query, const std::string& name);

struct PanelRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;
  std::string query;   // without "?"
  PanelHeaders headers;
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
};

class FakePanel : public QObject {
  Q_OBJECT

 public:
  // HTTPS with the CA's leaf, or plain HTTP when `ca` is null.
  explicit FakePanel(std::shared_ptr<TestCa> ca, QObject* parent = nullptr);
  ~FakePanel() override;

  // Listens on 127.0.0.1 on a free port; false when it cannot.
  bool listen();
  int port() const;
  // "https://127.0.0.1:<port>" (or http).
  std::string origin() const;

  // Queues an answer for the route; "GET /x" matches every query of /x unless a route
  // with the exact query has answers queued.
  void script(const std::string& method, const std::string& target, PanelAnswer answer);

  // A stateful default for a route (method and path) that the built-in ones lack; scripted
  // answers still come first.
  using Handler = std::function<PanelAnswer(const PanelRequest&)>;
  void setHandler(const std::string& method, const std::string& path, Handler handler);
  // Asked for requests that no scripted answer and no handler serve (paths with variable
  // parts); none falls through to the built-in defaults.
  using Fallback = std::function<std::optional<PanelAnswer>(const PanelRequest&)>;
  void setFallback(Fallback fallback) { fallback_ = std::move(fallback); }
  // The answer for a request whose "Authorization" is not a live account token (403 for an
  // unknown one, the revocation's status for a revoked one), or none for a live token.
  std::optional<PanelAnswer> rejectUnlessSignedIn(const PanelRequest& request) const;

  // The origin list served at `kListPath` (GET): a JSON array of {"url": ...}.
  static constexpr const char* kListPath = "/client/origins.json";
  void setOriginList(const std::vector<std::string>& urls);
  void setOriginListBody(std::string rawBody);

  // Accounts: a token the user routes accept; a revoked one answers the given status.
  void addAccount(const std::string& token, const std::string& email);
  void revokeToken(const std::string& token, int status = 401);

  // Analytics: credentials handed out by registration, and their rejection.
  std::vector<std::string> issuedCredentials() const { return credentials_; }
  void rejectCredential(const std::string& credential, int status = 401);
  void setNextCredential(std::string credential) { nextCredential_ = std::move(credential); }

  // The account routes (fake_panel_account.cpp): sign-in, registration, the e-mail code,
  // the password reset, the subscription and the subscription profile. Registration and
  // reset check the e-mail code the panel sent when the guest configuration asks for one.
  void enableAccountRoutes();
  // An account that signs in with the password; its sign-in answers `accessToken`.
  void addPassportAccount(const std::string& email, const std::string& password, const std::string& accessToken);
  // The "data" of the account's subscription answer (JSON text); "{}" until set.
  void setSubscribeData(const std::string& accessToken, std::string dataJson);
  // The profile served at /api/v1/client/subscribe?token=<token>, with its headers.
  void setProfile(const std::string& subscribeToken, std::string yaml, PanelHeaders headers = {});
  // The "data" of the guest configuration (JSON text).
  void setGuestConfigData(std::string dataJson);
  // The last code mailed to the address, and the password an account has now.
  std::optional<std::string> sentEmailCode(const std::string& email) const;
  std::optional<std::string> passwordOf(const std::string& email) const;
  // The access token registration gave the address.
  std::optional<std::string> accessTokenOf(const std::string& email) const;

  // The signed-in user's routes (fake_panel_user.cpp): the user information (the data set
  // here, with the account's e-mail), the switch update (POST /api/v1/user/update merges the
  // body into it), the invite codes (fetch; save gives the account a code when it has
  // none) and the order save (a new trade number per order).
  void enableUserRoutes();
  void setUserInfoData(const std::string& token, std::string dataJson);
  std::string userInfoData(const std::string& token) const;
  // The invite "data" object of the fetch answer; codes made by save are appended to it.
  void setInviteData(const std::string& token, std::string dataJson);
  void setNextInviteCode(std::string code);

  // Every request received, in order.
  const std::vector<PanelRequest>& requests() const { return requests_; }
  std::vector<PanelRequest> requestsTo(const std::string& path) const;
  int countTo(const std::string& path) const;
  // Turns the event loop until `predicate` holds; false after `timeoutMs` of real time.
  bool waitFor(const std::function<bool()>& predicate, int timeoutMs = 10000);
  bool waitForRequests(const std::string& path, int count, int timeoutMs = 10000);

  // Sends the held answers (all of them, or the oldest `count`).
  void release(int count = -1);
  int heldCount() const;
  // Connections currently open.
  int openConnections() const;

 private:
  struct Connection;
  void onConnection(QTcpSocket* socket);
  void onReadable(const std::shared_ptr<Connection>& c);
  void handle(const std::shared_ptr<Connection>& c, PanelRequest request);
  PanelAnswer defaultAnswer(const PanelRequest& request);
  void send(const std::shared_ptr<Connection>& c, const PanelAnswer& answer);

  std::shared_ptr<TestCa> ca_;
  std::unique_ptr<QTcpServer> server_;
  std::map<std::string, std::deque<PanelAnswer>> routes_;
  std::map<std::string, Handler> handlers_;
  Fallback fallback_;
  std::vector<PanelRequest> requests_;
  std::vector<std::pair<std::weak_ptr<Connection>, PanelAnswer>> held_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::string originListBody_ = "[]";
  std::map<std::string, std::string> accounts_;  // token -> e-mail
  std::map<std::string, int> revoked_;           // token -> status
  std::vector<std::string> credentials_;
  std::map<std::string, int> rejectedCredentials_;
  std::string nextCredential_;
  struct AccountBook;
  std::shared_ptr<AccountBook> book_;
  struct UserBook;
  std::shared_ptr<UserBook> userBook_;
};

}  // namespace zup::testing
