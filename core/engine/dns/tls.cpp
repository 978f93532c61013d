// DNS over HTTPS waits for the engine's TLS connection layer; until it is in the
// build such a
// nameserver fails every exchange with a plain error instead of sending queries
// in the clear.

#include "core/engine/dns/client.h"

namespace engine::dns {
namespace {

class unavailableClient final : public dnsClient {
 public:
  unavailableClient(std::string addr, std::string what) : addr_(std::move(addr)), what_(std::move(what)) {}
  std::string Address() const override { return addr_; }
  void ResetConnection() override {}
  awaitable<Result<Msg>> ExchangeContext(Context, Msg) override {
    co_return Errorf("%s is not available in this build", what_);
  }

 private:
  std::string addr_, what_;
};

}  // namespace

ClientPtr newDoHClient(std::string url, ResolverPtr, bool, const std::map<std::string, std::string>&, ProxyAdapterPtr,
                       std::string) {
  return std::make_shared<unavailableClient>(url, "DNS over HTTPS");
}

}  // namespace engine::dns
