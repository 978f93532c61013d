/*
 * Answers DNS queries in process, so tests need no server: a handler function turns each query
 * into a message or an error, after an optional delay, while the client around it keeps counts and
 * the last query for the test to check.
 */
#pragma once
// Fakes shared by the package's tests.

#include <functional>

#include "core/engine/common/runtime/context.h"
#include "core/engine/dns/client.h"

namespace engine::dns::testing {

// A client whose answers come from a function; it counts its exchanges and can wait first.
class FakeClient : public dnsClient {
 public:
  using Handler = std::function<Result<Msg>(const Msg&)>;
  FakeClient(std::string name, Handler h, Duration delay = {}) : name_(std::move(name)), h_(std::move(h)), delay_(delay) {}
  std::string Address() const override { return name_; }
  void ResetConnection() override { resets++; }
  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    // Counted before the wait, so an exchange cancelled during the delay still counts and leaves
    // its query in last.
    calls++;
    last = m;
    if (delay_ > Duration::zero()) {
      auto s = co_await Sleep(ctx, delay_);
      if (!s) co_return s.error();
    }
    co_return h_(m);
  }
  int calls = 0, resets = 0;
  Msg last;

 private:
  std::string name_;
  Handler h_;
  Duration delay_;
};

inline FakeClient::Handler Answer(std::vector<IP> ips, uint32_t ttl = 60, uint16_t rcode = 0) {
  return [=](const Msg& q) -> Result<Msg> {
    Msg r;
    r.SetReply(q);
    r.rcode = rcode;
    for (const auto& ip : ips) {
      if (q.question[0].qtype == msg::TypeA && ip.Is4()) r.answer.push_back(msg::NewA(q.question[0].name, ttl, ip));
      if (q.question[0].qtype == msg::TypeAAAA && ip.Is6()) r.answer.push_back(msg::NewAAAA(q.question[0].name, ttl, ip));
      if (q.question[0].qtype == msg::TypeTXT) r.answer.push_back(msg::NewTXT(q.question[0].name, ttl, {ip.String()}));
    }
    return r;
  };
}

inline FakeClient::Handler Fail(std::string text) {
  return [=](const Msg&) -> Result<Msg> { return NewError(text); };
}

}  // namespace engine::dns::testing
