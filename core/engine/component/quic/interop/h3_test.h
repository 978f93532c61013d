#pragma once
// A minimal HTTP/3 GET for the interop tests: the control stream with empty SETTINGS, one
// request of static-table QPACK fields, and the response's DATA frames hashed as they come.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/wire.h"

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

// Splits a stream's bytes into HTTP/3 frames as they come: DATA payloads go to on_data in
// pieces, HEADERS payloads are collected (all of them, in order), other frames are skipped.
struct FrameReader {
  std::vector<uint8_t> headers;
  template <class OnData>
  void Feed(std::span<const uint8_t> in, OnData&& on_data) {
    while (!in.empty()) {
      if (data_left_) {
        const size_t n = size_t(std::min<uint64_t>(data_left_, in.size()));
        on_data(in.first(n));
        data_left_ -= n;
        in = in.subspan(n);
        continue;
      }
      if (skip_left_ || headers_left_) {
        const size_t n = size_t(std::min<uint64_t>(skip_left_ + headers_left_, in.size()));
        if (headers_left_) headers.insert(headers.end(), in.begin(), in.begin() + n);
        (headers_left_ ? headers_left_ : skip_left_) -= n;
        in = in.subspan(n);
        continue;
      }
      pending_.push_back(in[0]);
      in = in.subspan(1);
      WireReader hr(pending_);
      uint64_t type = 0, len = 0;
      if (!hr.Varint(&type) || !hr.Varint(&len)) continue;
      pending_.clear();
      if (type == 0x00) {
        data_left_ = len;
      } else if (type == 0x01) {
        headers_left_ = len;
      } else {
        skip_left_ = len;
      }
    }
  }

 private:
  std::vector<uint8_t> pending_;  // bytes of a frame header not complete yet
  uint64_t data_left_ = 0;        // DATA payload bytes still to come
  uint64_t skip_left_ = 0;        // bytes of other frames to skip
  uint64_t headers_left_ = 0;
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
