#pragma once
// A minimal HTTP/3 GET for the interop tests: the control stream with empty SETTINGS, one
// request of static-table QPACK fields, and the response's DATA frames hashed as they come.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/wire.h"
#include "core/engine/transport/http3/frames.h"

namespace engine::component::quic::h3test {

struct Response {
  int status = 0;
  uint64_t size = 0;
  std::vector<uint8_t> sha256;
};

inline void PutString(std::vector<uint8_t>& out, uint8_t prefix_bits_value, std::string_view s) {
  // A string literal without Huffman coding, 7-bit length prefix.
  (void)prefix_bits_value;
  if (s.size() < 127) {
    out.push_back(uint8_t(s.size()));
  } else {
    out.push_back(127);
    size_t n = s.size() - 127;
    while (n >= 128) {
      out.push_back(uint8_t(n & 127) | 128);
      n >>= 7;
    }
    out.push_back(uint8_t(n));
  }
  out.insert(out.end(), s.begin(), s.end());
}

// The HEADERS frame of GET (or POST) https://authority/path.
inline std::vector<uint8_t> RequestHeaders(std::string_view authority, std::string_view path, bool post = false) {
  std::vector<uint8_t> fields = {0x00, 0x00};  // Required Insert Count 0, Base 0
  fields.push_back(0xc0 | (post ? 20 : 17));   // :method POST or GET
  fields.push_back(0xc0 | 23);                 // :scheme https
  fields.push_back(0x50 | 0);                  // :authority, literal value
  PutString(fields, 0, authority);
  fields.push_back(0x50 | 1);                  // :path, literal value
  PutString(fields, 0, path);
  std::vector<uint8_t> frame;
  WireWriter w(frame);
  w.Varint(0x01);
  w.Varint(fields.size());
  w.Put(fields);
  return frame;
}

// Keeps the control stream open as long as the session lives.
struct Session {
  StreamPtr control;
};

inline awaitable<Result<void>> OpenSession(Connection& c, Session* s) {
  auto ctl = c.OpenUniStream();
  if (!ctl) co_return ctl.error();
  const uint8_t preface[] = {0x00, 0x04, 0x00};  // control stream, SETTINGS of length 0
  auto w = co_await (*ctl)->Write(preface);
  if (!w) co_return w.error();
  s->control = *ctl;
  co_return Ok();
}

// Splits a stream's bytes into HTTP/3 frames as they come (the product's frame reader, with
// a request stream's rules): DATA payloads go to on_data in pieces, HEADERS payloads are
// collected (all of them, in order), other frames are skipped; after a framing fault the rest
// is ignored.
struct FrameReader {
  std::vector<uint8_t> headers;
  template <class OnData>
  void Feed(std::span<const uint8_t> in, OnData&& on_data) {
    while (!in.empty() && !failed_) {
      auto ev = reader_.Next(in);
      if (!ev) {
        failed_ = true;
      } else if (ev->type == ::engine::transport::http3::FrameReader::Event::kData) {
        on_data(ev->payload);
      } else if (ev->type == ::engine::transport::http3::FrameReader::Event::kHeaders) {
        headers.insert(headers.end(), ev->payload.begin(), ev->payload.end());
      }
    }
  }

 private:
  ::engine::transport::http3::FrameReader reader_{::engine::transport::http3::FrameReader::kResponse};
  bool failed_ = false;
};

// hash: off for the benchmark, which counts the bytes only. upload: a request body of that
// many bytes of `fill` in one DATA frame (a POST).
inline awaitable<Result<Response>> Get(Connection& c, std::string authority, std::string path, bool hash = true,
                                       uint64_t upload = 0, uint8_t fill = 0x5a) {
  auto st = c.OpenStream();
  if (!st) co_return st.error();
  auto stream = *st;
  auto req = RequestHeaders(authority, path, upload > 0);
  if (upload) {
    WireWriter dw(req);
    dw.Varint(0x00);
    dw.Varint(upload);
  }
  auto w = co_await stream->Write(req);
  if (!w) co_return w.error();
  if (upload) {
    std::vector<uint8_t> chunk(64 * 1024, fill);
    for (uint64_t left = upload; left > 0;) {
      const size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
      auto wr = co_await stream->Write(std::span<const uint8_t>(chunk.data(), n));
      if (!wr) co_return wr.error();
      left -= n;
    }
  }
  (void)stream->CloseWrite();
  Response resp;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(256 * 1024);
  FrameReader frames;
  for (;;) {
    auto r = co_await stream->Read(buf);
    if (!r) {
      if (Is(r.error(), ErrEOF)) break;
      co_return r.error();
    }
    frames.Feed(std::span<const uint8_t>(buf.data(), *r), [&](std::span<const uint8_t> d) {
      if (hash) EVP_DigestUpdate(md.get(), d.data(), d.size());
      resp.size += d.size();
    });
  }
  const auto& headers = frames.headers;
  // The status from the first field line of the first HEADERS: static :status entries.
  if (headers.size() >= 3) {
    switch (headers[2]) {
      case 0xc0 | 25: resp.status = 200; break;
      case 0xc0 | 27: resp.status = 404; break;
      default: resp.status = headers[2] & 0x80 ? -int(headers[2]) : 0;
    }
  }
  resp.sha256.resize(32);
  unsigned len = 32;
  EVP_DigestFinal_ex(md.get(), resp.sha256.data(), &len);
  co_return resp;
}

}  // namespace engine::component::quic::h3test
