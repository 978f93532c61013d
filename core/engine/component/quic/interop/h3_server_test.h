#pragma once
// A minimal HTTP/3 responder on our QUIC listener for the interop tests and the server
// benchmark: our control stream with empty SETTINGS, the client's unidirectional streams read
// and dropped, and every request answered with ":status 200" and one body (its own body's
// SHA-256 kept when it has one).

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/engine/component/quic/interop/h3_test.h"
#include "core/engine/component/quic/server.h"

namespace engine::component::quic::h3test {

// What the responder did, shared by its tasks and read at the end.
struct Responder {
  std::vector<uint8_t> body;  // served for every request, `repeat` times over
  uint64_t repeat = 1;
  size_t requests = 0, answered = 0;
  std::vector<std::vector<uint8_t>> uploads;  // SHA-256 of each non-empty request body
  std::vector<ConnectionPtr> conns;
  std::vector<StreamPtr> controls;
};

inline awaitable<void> Answer(StreamPtr s, std::shared_ptr<Responder> r) {
  FrameReader frames;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  uint64_t uploaded = 0;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) co_return;
      break;
    }
    frames.Feed(std::span<const uint8_t>(buf.data(), *n), [&](std::span<const uint8_t> d) {
      EVP_DigestUpdate(md.get(), d.data(), d.size());
      uploaded += d.size();
    });
  }
  r->requests++;
  if (uploaded) {
    std::vector<uint8_t> sum(32);
    unsigned len = 32;
    EVP_DigestFinal_ex(md.get(), sum.data(), &len);
    r->uploads.push_back(std::move(sum));
  }
  // HEADERS of ":status 200" (static entry 25), then one DATA frame with the body.
  std::vector<uint8_t> head = {0x01, 0x03, 0x00, 0x00, 0xc0 | 25};
  WireWriter w(head);
  w.Varint(0x00);
  w.Varint(r->body.size() * r->repeat);
  // The body goes as the stream keeps it, not copied into the send buffer: held by its own
  // pointer, not the responder's, which holds the connections.
  const auto body = std::make_shared<const std::vector<uint8_t>>(r->body);
  for (uint64_t i = 0; i <= r->repeat; i++) {
    for (std::span<const uint8_t> out = i == 0 ? std::span<const uint8_t>(head) : std::span<const uint8_t>(*body);
         !out.empty();) {
      Result<size_t> n = 0;
      if (i == 0) {
        n = co_await s->Write(out);
      } else {
        // Named: GCC 12 destroys a braced temporary in a co_await twice.
        SharedBytes piece{body, out};
        n = co_await s->WriteShared(piece);
      }
      if (!n) co_return;
      out = out.subspan(*n);
    }
  }
  if (s->CloseWrite()) r->answered++;
}

inline awaitable<void> Drain(StreamPtr s) {
  std::vector<uint8_t> buf(4096);
  while (co_await s->Read(buf)) {
  }
}

// Serves HTTP/3 on each accepted connection: our control stream with empty SETTINGS, the
// client's unidirectional streams read and dropped, every request answered.
inline awaitable<void> ServeH3(ListenerPtr ln, std::shared_ptr<Responder> r) {
  for (;;) {
    auto c = co_await ln->Accept(Context());
    if (!c) co_return;
    r->conns.push_back(*c);
    if (auto ctl = (*c)->OpenUniStream()) {
      const uint8_t preface[] = {0x00, 0x04, 0x00};
      if (co_await (*ctl)->Write(preface)) r->controls.push_back(*ctl);
    }
    Spawn([](ConnectionPtr c) -> awaitable<void> {
      for (;;) {
        auto s = co_await c->AcceptUniStream(Context());
        if (!s) co_return;
        Spawn(Drain(*s));
      }
    }(*c));
    Spawn([](ConnectionPtr c, std::shared_ptr<Responder> r) -> awaitable<void> {
      for (;;) {
        auto s = co_await c->AcceptStream(Context());
        if (!s) co_return;
        Spawn(Answer(*s, r));
      }
    }(*c, r));
  }
}

}  // namespace engine::component::quic::h3test
