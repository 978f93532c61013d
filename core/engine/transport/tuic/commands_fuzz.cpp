// TUIC commands from a peer, both versions: every reader over the bytes, the text and SOCKS5
// forms of each address read, the Connect read from a buffered stream as the server reads it,
// and the fragments of version 5 fed to the reassembly. The first byte picks the version and
// the stream's read size.

#include "core/engine/common/net/conn.h"
#include "core/engine/transport/tuic/v4/protocol.h"
#include "core/engine/transport/tuic/v5/packet.h"
#include "tests/fuzz/fuzz_conn.h"

namespace types = engine::transport::tuic::types;
namespace v4 = engine::transport::tuic::v4;
namespace v5 = engine::transport::tuic::v5;
using engine::awaitable;

// The results are dropped on purpose: rendering an address counts as passed if it returns without
// a crash or a sanitizer report.
static void Touch(const types::Address& a) {
  (void)a.String();
  (void)a.SocksAddr();
}

static void FuzzV5(std::span<const uint8_t> in, v5::deFragger& defrag) {
  types::Reader r(in);
  // One input yields at most 64 commands; the first head or body that fails to parse ends the run
  // sooner. An unknown type reads no body, so the next head starts right after it.
  for (int i = 0; i < 64; i++) {
    auto h = v5::ReadCommandHead(r);
    if (!h) return;
    switch (h->TYPE) {
      case v5::AuthenticateType:
        if (!v5::ReadAuthenticateWithHead(*h, r)) return;
        break;
      case v5::ConnectType: {
        auto c = v5::ReadConnectWithHead(*h, r);
        if (!c) return;
        Touch(c->ADDR);
        break;
      }
      case v5::PacketType: {
        auto p = v5::ReadPacketWithHead(*h, r);
        if (!p) return;
        Touch(p->ADDR);
        // The payload is copied into the packet's own storage and DATA pointed there before the
        // move, so a fragment kept for a later iteration does not lean on the input bytes.
        p->storage.assign(p->DATA.begin(), p->DATA.end());
        p->DATA = p->storage;
        (void)defrag.Feed(std::move(*p));
        break;
      }
      case v5::DissociateType:
        if (!v5::ReadDissociateWithHead(*h, r)) return;
        break;
      default: (void)v5::CommandTypeName(h->TYPE); break;
    }
  }
}

static void FuzzV4(std::span<const uint8_t> in) {
  types::Reader r(in);
  for (int i = 0; i < 64; i++) {
    auto h = v4::ReadCommandHead(r);
    if (!h) return;
    switch (h->TYPE) {
      case v4::AuthenticateType:
        if (!v4::ReadAuthenticateWithHead(*h, r)) return;
        break;
      case v4::ConnectType: {
        auto c = v4::ReadConnectWithHead(*h, r);
        if (!c) return;
        Touch(c->ADDR);
        break;
      }
      case v4::PacketType: {
        auto p = v4::ReadPacketWithHead(*h, r);
        if (!p) return;
        Touch(p->ADDR);
        break;
      }
      case v4::DissociateType:
        if (!v4::ReadDissociateWithHead(*h, r)) return;
        break;
      case v4::ResponseType:
        if (!v4::ReadResponseWithHead(*h, r)) return;
        break;
      default: (void)v4::CommandTypeName(h->TYPE); break;
    }
  }
}

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  // One reassembler serves the whole input, so fragments from different commands can meet in it.
  v5::deFragger defrag;
  if (data[0] & 1) {
    FuzzV4(in);
  } else {
    FuzzV5(in, defrag);
  }
  // Bits 2 to 7 give a read size of 1 to 64 bytes. Bits 0 and 1 choose versions separately: a
  // first byte of 0x06 runs the version 5 readers, then peeks a version 4 Connect in reads of 1 +
  // 1 = 2 bytes.
  const size_t chunk = 1 + (data[0] >> 2);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(in, chunk);
  auto bc = engine::common::net::NewBufferedConn(conn);
  // This bool hides the namespace alias of the same name, yet v4::ReadConnect below still
  // compiles, because a name before :: is looked up among namespaces and types, not variables.
  const bool v4 = data[0] & 2;
  engine::RunUntilComplete([&]() -> awaitable<void> {
    (void)co_await types::PeekCommand(
        *bc,
        [v4](types::Reader& r) -> engine::Result<void> {
          if (v4) {
            auto c = v4::ReadConnect(r);
            if (!c) return c.error();
          } else {
            auto c = v5::ReadConnect(r);
            if (!c) return c.error();
          }
          return engine::Ok();
        },
        2 + 1 + 256 + 2);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
