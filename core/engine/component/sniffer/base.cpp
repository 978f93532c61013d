/*
 * Defines the sniffers' common errors, their constructors with default ports, and the factory that
 * picks a sniffer by kind. An error for too little data also carries the length needed, which a
 * caller can read back to learn how much to collect before trying again.
 */
#include <memory>

#include "core/engine/component/sniffer/sniffer.h"

namespace engine::component::sniffer {

const Error ErrNoClue = NewError("not enough information for making a decision");
const Error ErrorUnsupportedSniffer = NewError("unsupported sniffer");
const Error ErrorSniffFailed = NewError("all sniffer failed");
const Error ErrNotTLS = NewError("not TLS header");
const Error ErrNotClientHello = NewError("not client hello");
const Error ErrNotHTTP = NewError("not an HTTP");
const Error ErrHostIsIP = NewError("host is ip");

namespace {

struct needAtLeast {
  size_t length;
};

// Ports given by the caller replace the default entirely; an empty list becomes a range of one
// port, such as 443 to 443.
PortRanges OrDefault(PortRanges ports, uint16_t port) {
  if (ports.empty()) ports.push_back(common::utils::Range<uint16_t>(port, port));
  return ports;
}

}  // namespace

// Listing ErrNoClue as a cause lets callers match the general error, while the detail keeps the
// number out of the message text.
Error errNeedAtLeastData(size_t length) {
  auto n = std::make_shared<Error::Node>();
  n->kind = ErrorKind::kGeneric;
  n->message = Sprintf("%v, need at least length: %d", ErrNoClue, length);
  n->causes = {ErrNoClue};
  n->detail = std::make_shared<const needAtLeast>(needAtLeast{length});
  // Must name the type stored in detail, so the two change together.
  n->detail_type = &typeid(needAtLeast);
  return Error(std::move(n));
}

// Gives nothing for errors that carry no such length.
std::optional<size_t> NeedLength(const Error& err) {
  if (const auto* d = As<needAtLeast>(err)) return d->length;
  return std::nullopt;
}

Result<std::string> BaseSniffer::SniffData(std::span<const uint8_t>) const { return NewError("TODO"); }

TLSSniffer::TLSSniffer(PortRanges ports) : BaseSniffer(OrDefault(std::move(ports), 443), constant::NetWork::TCP) {}

Result<std::string> TLSSniffer::SniffData(std::span<const uint8_t> data) const { return SniffTLS(data); }

HTTPSniffer::HTTPSniffer(PortRanges ports) : BaseSniffer(OrDefault(std::move(ports), 80), constant::NetWork::TCP) {}

QUICSniffer::QUICSniffer(PortRanges ports) : BaseSniffer(OrDefault(std::move(ports), 443), constant::NetWork::UDP) {}

Result<std::string> QUICSniffer::SniffData(std::span<const uint8_t>) const { return ErrorUnsupportedSniffer; }

// The unnamed flag has no effect here.
Result<constant::sniffer::SnifferPtr> NewSniffer(Type kind, bool, PortRanges ports) {
  switch (kind) {
    case Type::TLS:
      return std::make_shared<const TLSSniffer>(std::move(ports));
    case Type::HTTP:
      return std::make_shared<const HTTPSniffer>(std::move(ports));
    case Type::QUIC:
      return std::make_shared<const QUICSniffer>(std::move(ports));
  }
  // Reached when kind holds a value outside the cases above.
  return ErrorUnsupportedSniffer;
}

}  // namespace engine::component::sniffer
