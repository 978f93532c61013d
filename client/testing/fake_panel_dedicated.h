// The fake panel's dedicated machines, over the shop's book: the catalog, each account's
// machines (whose status, stage and counters the test moves), order and renewal making
// type-11 orders with trade numbers and totals, the IP change and the refund, which take
// effect a number of machine-list answers later, automatic renewal, refund quotes and the
// terms per language (422 without one). Any route's answer can be held or dropped after the
// panel acted on it (a lost reply); the account routes' token revocation applies.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/testing/fake_panel.h"
#include "client/testing/fake_panel_shop.h"

namespace zup::testing {

class FakeDedicated {
 public:
  using Jo = nlohmann::ordered_json;
  enum class Fault { hold, drop };

  static constexpr const char* kPrefix = "/api/v1/user/dedicated";

  struct Book {
    std::int64_t now = 1700000000;  // the panel's clock (seconds)
    Jo catalog = Jo{{"offers", Jo::array()}, {"terms_version", 1}, {"setup_fee", 1500}, {"ip_change_limit", 3}};
    std::map<std::string, std::vector<Jo>> machines;  // token -> machines
    std::int64_t nextMachine = 100;
    std::map<std::string, Jo> terms;                  // language -> {"version", "content"}
    std::map<std::int64_t, Jo> quotes;                // machine id -> refund quote
    // Machine-list answers until an accepted IP change or refund takes effect.
    int changeIpDelay = 1;
    int refundDelay = 1;
    std::map<std::string, std::deque<Fault>> faults;  // path below the prefix -> faults
    std::vector<Jo> orderBodies;                      // the order and renew bodies received
  };

  FakeDedicated(FakePanel& panel, FakeShop& shop);

  Book& book() { return *book_; }
  // A machine of the account ("id" given one when absent); returns its id.
  std::int64_t addMachine(const std::string& token, Jo machine);
  Jo* machine(std::int64_t id);
  void removeMachine(std::int64_t id);
  // An offer of the catalog: id, name, provider, prices and regions as the panel sends them.
  void addOffer(Jo offer) { book_->catalog["offers"].push_back(std::move(offer)); }
  void fault(const std::string& path, Fault f) { book_->faults[path].push_back(f); }
  int listAnswers() const { return *listAnswers_; }

 private:
  std::shared_ptr<Book> book_;
  std::shared_ptr<int> listAnswers_ = std::make_shared<int>(0);
  struct Later {
    int answersLeft;
    std::function<void()> apply;
  };
  std::shared_ptr<std::vector<Later>> later_ = std::make_shared<std::vector<Later>>();
};

}  // namespace zup::testing
