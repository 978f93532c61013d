// The fake panel's account routes over a small book of accounts, codes and profiles.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "client/testing/fake_panel.h"

namespace zup::testing {

// Accounts are keyed by e-mail and reached from an access token through emailOfToken, so the two
// maps have to be written together, as addPassportAccount does. Profiles stand apart: nothing here
// ties a subscription token to an Account, so a test that wants the client to follow one puts the
// same token in the subscribe data and in setProfile.
struct FakePanel::AccountBook {
  struct Account {
    std::string password;
    std::string accessToken;
    std::string userToken;
    // Held as JSON text and pasted unparsed into the getSubscribe answer, so it must be a complete
    // value; an empty string would leave "data" with nothing after it.
    std::string subscribeData = "{}";
  };
  struct Profile {
    std::string yaml;
    PanelHeaders headers;
  };
  std::map<std::string, Account> byEmail;
  std::map<std::string, std::string> emailOfToken;  // access token -> e-mail
  std::map<std::string, std::string> codes;         // e-mail -> last code sent
  std::map<std::string, Profile> profiles;          // subscription token -> profile
  std::string guestData = R"({"is_email_verify":0,"is_invite_force":0,"email_whitelist_suffix":[]})";
  int issued = 0;
};

namespace fake_panel_account_detail {

using nlohmann::json;

PanelAnswer Refuse(int status, const std::string& message) {
  return PanelAnswer::json(status, json{{"message", message}}.dump());
}

PanelAnswer Success(json data) {
  return PanelAnswer::json(200, json{{"status", "success"}, {"data", std::move(data)}}.dump());
}

// A missing key and a value that is not a string both come back as "", so callers need no separate
// type check.
std::string Field(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace fake_panel_account_detail

void FakePanel::enableAccountRoutes() {
  using fake_panel_account_detail::Field;
  using fake_panel_account_detail::Refuse;
  using fake_panel_account_detail::Success;
  using nlohmann::json;
  // A book that a setter has already made is kept, so accounts and profiles may be added before or
  // after this call. The handlers work on the same book through the captured pointer.
  if (!book_) book_ = std::make_shared<AccountBook>();
  std::shared_ptr<AccountBook> book = book_;

  setHandler("GET", "/api/v1/guest/comm/config", [book](const PanelRequest&) {
    return PanelAnswer::json(200, R"({"status":"success","data":)" + book->guestData + "}");
  });
  setHandler("POST", "/api/v1/passport/auth/login", [book](const PanelRequest& r) {
    // With exceptions turned off, malformed text gives a discarded value, which fails is_object()
    // and ends in the same 422 as an array or a number.
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Refuse(422, "invalid request");
    auto it = book->byEmail.find(Field(body, "email"));
    if (it == book->byEmail.end() || it->second.password != Field(body, "password")) {
      return Refuse(400, "Incorrect email or password");
    }
    // "token" is the user token and "auth_data" the access token. getSubscribe looks up the whole
    // Authorization value as it stands, so the access token is sent there without a "Bearer " in
    // front.
    return Success({{"token", it->second.userToken}, {"auth_data", it->second.accessToken}});
  });
  setHandler("POST", "/api/v1/passport/comm/sendEmailVerify", [book](const PanelRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    const std::string email = body.is_object() ? Field(body, "email") : std::string();
    if (email.empty()) return Refuse(422, "The email field is required.");
    // The % applies before the addition, which keeps the code at six digits: an empty book gives
    // 100000, one address in it gives 107919. Addresses are counted, not mails, so sending
    // repeatedly to a sole address gives 107919 from the second time on.
    const std::string code = std::to_string(100000 + static_cast<int>(book->codes.size()) * 7919 % 900000);
    book->codes[email] = code;
    return Success(true);
  });
  setHandler("POST", "/api/v1/passport/auth/register", [this, book](const PanelRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Refuse(422, "invalid request");
    // Parsed again for each registration, so a call to setGuestConfigData counts at once. The data
    // must be a JSON object, since value() throws on other types.
    const json guest = json::parse(book->guestData, nullptr, false);
    const std::string email = Field(body, "email");
    if (guest.value("is_email_verify", 0) == 1) {
      auto code = book->codes.find(email);
      // Testing for an entry first means that an address never sent a code is refused even when
      // the request leaves email_code out.
      if (code == book->codes.end() || code->second != Field(body, "email_code")) {
        return Refuse(400, "Incorrect email verification code");
      }
    }
    if (guest.value("is_invite_force", 0) == 1 && Field(body, "invite_code").empty()) {
      return Refuse(400, "An invite code is required");
    }
    if (book->byEmail.count(email) != 0) return Refuse(400, "Email already exists");
    // Counted only after the checks have passed, so refused requests leave no gaps: the first
    // registration gets "reg-access-1" and the user token "user-reg-access-1".
    ++book->issued;
    const std::string access = "reg-access-" + std::to_string(book->issued);
    // Writes through book_, which is the same object as book, so the lookup in the answer finds
    // the new record.
    addPassportAccount(email, Field(body, "password"), access);
    return Success({{"token", book->byEmail[email].userToken}, {"auth_data", access}});
  });
  setHandler("POST", "/api/v1/passport/auth/forget", [book](const PanelRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Refuse(422, "invalid request");
    const std::string email = Field(body, "email");
    auto code = book->codes.find(email);
    if (code == book->codes.end() || code->second != Field(body, "email_code")) {
      return Refuse(400, "Incorrect email verification code");
    }
    auto account = book->byEmail.find(email);
    if (account == book->byEmail.end()) return Refuse(400, "This email is not registered");
    // Only the password changes: the account's tokens stay as they were, and the code remains in
    // the book.
    account->second.password = Field(body, "password");
    return Success(true);
  });
  setHandler("GET", "/api/v1/user/getSubscribe", [this, book](const PanelRequest& r) {
    if (auto refused = rejectUnlessSignedIn(r)) return *refused;
    auto email = book->emailOfToken.find(r.header("Authorization").value_or(""));
    // A token that passes the sign-in check but has no entry in this book gets an empty object.
    const std::string data = email == book->emailOfToken.end() ? "{}" : book->byEmail[email->second].subscribeData;
    return PanelAnswer::json(200, R"({"status":"success","data":)" + data + "}");
  });
  setHandler("GET", "/api/v1/client/subscribe", [book](const PanelRequest& r) {
    // The token in the query alone picks the profile; the Authorization header is not looked at.
    auto profile = book->profiles.find(QueryParameter(r.query, "token"));
    if (profile == book->profiles.end()) return Refuse(403, "token is error");
    PanelAnswer answer;
    answer.headers = profile->second.headers;
    answer.headers.emplace_back("Content-Type", "text/yaml; charset=utf-8");
    answer.body = profile->second.yaml;
    return answer;
  });
}

// Calling this again for the same e-mail replaces the password and both tokens but keeps
// subscribeData. The earlier access token still leads to the e-mail in emailOfToken.
void FakePanel::addPassportAccount(const std::string& email, const std::string& password,
                                   const std::string& accessToken) {
  if (!book_) book_ = std::make_shared<AccountBook>();
  auto& account = book_->byEmail[email];
  account.password = password;
  account.accessToken = accessToken;
  account.userToken = "user-" + accessToken;
  book_->emailOfToken[accessToken] = email;
  addAccount(accessToken, email);
}

void FakePanel::setSubscribeData(const std::string& accessToken, std::string dataJson) {
  if (!book_) book_ = std::make_shared<AccountBook>();
  auto email = book_->emailOfToken.find(accessToken);
  // An unknown access token changes nothing, so the account has to be added first.
  if (email != book_->emailOfToken.end()) book_->byEmail[email->second].subscribeData = std::move(dataJson);
}

void FakePanel::setProfile(const std::string& subscribeToken, std::string yaml, PanelHeaders headers) {
  if (!book_) book_ = std::make_shared<AccountBook>();
  book_->profiles[subscribeToken] = {std::move(yaml), std::move(headers)};
}

void FakePanel::setGuestConfigData(std::string dataJson) {
  if (!book_) book_ = std::make_shared<AccountBook>();
  book_->guestData = std::move(dataJson);
}

std::optional<std::string> FakePanel::sentEmailCode(const std::string& email) const {
  if (!book_) return std::nullopt;
  auto it = book_->codes.find(email);
  if (it == book_->codes.end()) return std::nullopt;
  return it->second;
}

// Shows the new password once the forget route has accepted a reset, so a test can check its
// effect.
std::optional<std::string> FakePanel::passwordOf(const std::string& email) const {
  if (!book_) return std::nullopt;
  auto it = book_->byEmail.find(email);
  if (it == book_->byEmail.end()) return std::nullopt;
  return it->second.password;
}

std::optional<std::string> FakePanel::accessTokenOf(const std::string& email) const {
  if (!book_) return std::nullopt;
  auto it = book_->byEmail.find(email);
  if (it == book_->byEmail.end()) return std::nullopt;
  return it->second.accessToken;
}

}  // namespace zup::testing
