/*
 * Answers the dedicated-machine routes of a FakePanel from one shared book, which the test can
 * also change directly. Each request passes the sign-in check, then its handler, then a step that
 * may apply a queued fault to the reply. Orders and renewals are handed to the FakeShop, while IP
 * changes and refunds are queued and carried out by later machine-list requests. The handlers hold
 * plain pointers to the panel, the shop and this object, so all three must live as long as
 * requests can arrive.
 */
#include "client/testing/fake_panel_dedicated.h"

#include <algorithm>
#include <utility>

namespace zup::testing {
namespace fake_panel_dedicated_detail {

using Jo = FakeDedicated::Jo;

PanelAnswer Data(Jo data) { return PanelAnswer::json(200, Jo{{"status", "success"}, {"data", std::move(data)}}.dump()); }
PanelAnswer Refuse(int status, const std::string& message) {
  return PanelAnswer::json(status, Jo{{"message", message}}.dump());
}

// A missing or non-integer id becomes -1 instead of throwing, so a bad request ends in "machine
// not found" as long as the machines themselves have integer ids other than -1.
std::int64_t IdOf(const Jo& v) { return v.is_number_integer() ? v.get<std::int64_t>() : -1; }

}  // namespace fake_panel_dedicated_detail

std::int64_t FakeDedicated::addMachine(const std::string& token, Jo machine) {
  // The first id given here is 101, since nextMachine starts at 100. An id supplied by the test
  // does not move the counter, so it should stay clear of those handed out.
  if (!machine.contains("id")) machine["id"] = ++book_->nextMachine;
  const std::int64_t id = machine["id"].get<std::int64_t>();
  book_->machines[token].push_back(std::move(machine));
  return id;
}

// Searches the machines of all accounts, unlike the owned lambda below. The pointer leads into a
// vector, so adding or removing a machine can invalidate it.
FakeDedicated::Jo* FakeDedicated::machine(std::int64_t id) {
  for (auto& [token, list] : book_->machines) {
    for (auto& m : list) {
      if (fake_panel_dedicated_detail::IdOf(m["id"]) == id) return &m;
    }
  }
  return nullptr;
}

void FakeDedicated::removeMachine(std::int64_t id) {
  for (auto& [token, list] : book_->machines) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [id](Jo& m) { return fake_panel_dedicated_detail::IdOf(m["id"]) == id; }),
               list.end());
  }
}

FakeDedicated::FakeDedicated(FakePanel& panel, FakeShop& shop) : book_(std::make_shared<Book>()) {
  using namespace fake_panel_dedicated_detail;
  std::shared_ptr<Book> book = book_;
  std::shared_ptr<std::vector<Later>> later = later_;
  std::shared_ptr<int> lists = listAnswers_;
  FakePanel* p = &panel;
  FakeShop* s = &shop;
  FakeDedicated* self = this;
  auto token = [](const PanelRequest& r) { return r.header("Authorization").value_or(""); };
  auto body = [](const PanelRequest& r) { return Jo::parse(r.body, nullptr, false); };
  // Faults are keyed by the path without the prefix, such as "/refund", and each answer uses up
  // one. A 404 from the handler uses one too, but a refused sign-in does not, as it returns before
  // this step.
  auto finish = [book](const std::string& path, PanelAnswer answer) {
    auto f = book->faults.find(path);
    if (f == book->faults.end() || f->second.empty()) return answer;
    const Fault fault = f->second.front();
    f->second.pop_front();
    if (fault == Fault::hold) answer.hold = true;
    // Lost after the panel acted, past the head so that it is not sent again.
    if (fault == Fault::drop) answer.cutLastByte = true;
    return answer;
  };
  auto owned = [book](const std::string& owner, std::int64_t id) -> Jo* {
    auto it = book->machines.find(owner);
    if (it == book->machines.end()) return nullptr;
    for (auto& m : it->second) {
      if (IdOf(m["id"]) == id) return &m;
    }
    return nullptr;
  };
  auto route = [p, finish](const std::string& method, const std::string& path, FakePanel::Handler handler) {
    p->setHandler(method, std::string(kPrefix) + path, [p, finish, path, handler](const PanelRequest& r) {
      if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
      return finish(path, handler(r));
    });
  };
  // A type-11 order of the account for the price, with the plan name it is shown under.
  auto makeOrder = [book, s](const std::string& owner, std::int64_t cents, const std::string& planName) {
    Jo order = {{"type", 11}, {"status", 0}, {"total_amount", cents}, {"created_at", book->now},
                {"period", "dedicated"}, {"plan", {{"name", planName}}}};
    // The trip through text turns the ordered_json into the plain json passed to the shop.
    return s->addOrder(owner, nlohmann::json::parse(order.dump()));
  };

  route("GET", "/offers", [book](const PanelRequest&) { return Data(book->catalog); });
  route("GET", "/fetch", [book, later, lists, token](const PanelRequest& r) {
    ++*lists;
    for (auto it = later->begin(); it != later->end();) {
      // With a delay of 1 the count reaches 0 at the next list request, and as this loop runs
      // before the list is built, that list already shows the change. With 2, one more list shows
      // the old state. Requests from any account count.
      if (--it->answersLeft <= 0) {
        // Moved out first, because erase destroys the entry that holds it.
        auto apply = std::move(it->apply);
        it = later->erase(it);
        apply();
      } else {
        ++it;
      }
    }
    Jo list = Jo::array();
    for (const auto& m : book->machines[token(r)]) list.push_back(m);
    return Data(list);
  });
  route("POST", "/order", [book, body, token, makeOrder](const PanelRequest& r) {
    Jo b = body(r);
    if (!b.is_object() || b.value("agree_terms", false) != true) return Refuse(422, "terms not agreed");
    // Recorded once the terms are agreed but before the offer and period are checked, so a test
    // also sees bodies that are then refused.
    book->orderBodies.push_back(b);
    for (const auto& offer : book->catalog["offers"]) {
      if (offer.value("id", Jo()) != b["offer_id"]) continue;
      const std::string period = b.value("period", "");
      if (!offer["prices"].contains(period)) return Refuse(422, "period not on sale");
      return Data(makeOrder(token(r), offer["prices"][period].get<std::int64_t>(), offer.value("name", "")));
    }
    return Refuse(404, "offer not found");
  });
  route("POST", "/renew", [book, body, token, owned, makeOrder](const PanelRequest& r) {
    Jo b = body(r);
    if (!b.is_object() || b.value("agree_terms", false) != true) return Refuse(422, "terms not agreed");
    book->orderBodies.push_back(b);
    Jo* m = owned(token(r), IdOf(b["machine_id"]));
    if (m == nullptr) return Refuse(404, "machine not found");
    const std::string period = b.value("period", "");
    // On a machine without renew_prices, operator[] adds a null one; contains() is false on null,
    // so the answer is the 422.
    if (!(*m)["renew_prices"].contains(period)) return Refuse(422, "period not renewable");
    return Data(makeOrder(token(r), (*m)["renew_prices"][period].get<std::int64_t>(), m->value("name", "")));
  });
  route("POST", "/change-ip", [book, later, body, token, owned, self](const PanelRequest& r) {
    Jo b = body(r);
    const std::int64_t id = b.is_object() ? IdOf(b["machine_id"]) : -1;
    Jo* m = owned(token(r), id);
    if (m == nullptr) return Refuse(404, "machine not found");
    // Captures the id, not m, because the list may move or lose the machine before the change is
    // due. The count is raised before the address is built from it: a count of 0 becomes 1 and
    // gives 203.0.113.1.
    later->push_back({book->changeIpDelay, [book, self, id] {
                        if (Jo* now = self->machine(id)) {
                          (*now)["ip_changed_at"] = book->now;
                          (*now)["ip_change_count"] = now->value("ip_change_count", 0) + 1;
                          (*now)["ipv4"] = "203.0.113." + std::to_string(now->value("ip_change_count", 0));
                        }
                      }});
    // The extra 1 stands for the change just accepted, which ip_change_count does not include yet:
    // a limit of 3 and a count of 0 leave 2.
    return Data({{"mode", "v4"}, {"remaining", m->value("ip_change_limit", 3) - m->value("ip_change_count", 0) - 1},
                 {"next_allowed_at", book->now + m->value("ip_change_cooldown", 3600)}});
  });
  // Takes effect at once, without waiting for a list request; a body without "enable" switches
  // renewal off.
  route("POST", "/auto-renewal", [body, token, owned](const PanelRequest& r) {
    Jo b = body(r);
    Jo* m = b.is_object() ? owned(token(r), IdOf(b["machine_id"])) : nullptr;
    if (m == nullptr) return Refuse(404, "machine not found");
    (*m)["auto_renewal"] = b.value("enable", false);
    return Data({{"auto_renewal", (*m)["auto_renewal"]}});
  });
  route("GET", "/refund-quote", [book, token, owned](const PanelRequest& r) {
    const std::string id = QueryParameter(r.query, "machine_id");
    std::int64_t n = -1;
    // stoll throws on empty or non-numeric text; n then stays -1 and the ownership check answers
    // 404.
    try {
      n = std::stoll(id);
    } catch (...) {
    }
    if (owned(token(r), n) == nullptr) return Refuse(404, "machine not found");
    auto q = book->quotes.find(n);
    if (q != book->quotes.end()) return Data(q->second);
    // This refund_amount equals the fallback in the refund route, so change the two together.
    return Data({{"refundable", true}, {"paid_amount", 3000}, {"setup_fee", 1500}, {"refund_amount", 1000},
                 {"used_days", 10}});
  });
  route("POST", "/refund", [book, later, body, token, owned, self](const PanelRequest& r) {
    Jo b = body(r);
    const std::int64_t id = b.is_object() ? IdOf(b["machine_id"]) : -1;
    if (owned(token(r), id) == nullptr) return Refuse(404, "machine not found");
    auto q = book->quotes.find(id);
    // The 1000 applies only when the test set no quote; a quote without refund_amount counts as 0.
    const std::int64_t amount = q != book->quotes.end() ? q->second.value("refund_amount", 0) : 1000;
    // Until this runs the machine stays listed and the other routes still find it.
    later->push_back({book->refundDelay, [self, id] { self->removeMachine(id); }});
    return Data({{"refunded", amount}});
  });
  route("GET", "/terms", [book](const PanelRequest& r) {
    const std::string language = QueryParameter(r.query, "language");
    if (language.empty()) return Refuse(422, "language required");
    auto t = book->terms.find(language);
    if (t != book->terms.end()) return Data(t->second);
    // Without terms for the language, the version follows the catalog's terms_version and the
    // content is empty.
    return Data({{"version", book->catalog.value("terms_version", 1)}, {"content", ""}});
  });
}

}  // namespace zup::testing
