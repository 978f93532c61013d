#pragma once
// Connections fed by a fuzz input, for targets that drive a protocol reader through a Conn:
// reads hand out the input in pieces of at most `chunk` bytes (so a reader's handling of
// short reads is exercised), writes are counted and dropped.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/common/socket/conn.h"

namespace engine::fuzzing {

class InputConn final : public Conn {
 public:
  InputConn(std::span<const uint8_t> input, size_t chunk) : input_(input.begin(), input.end()), chunk_(chunk ? chunk : 1) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed_) co_return ErrNetClosing;
    if (pos_ >= input_.size()) co_return ErrEOF;
    size_t n = std::min({b.size(), input_.size() - pos_, chunk_});
    std::copy_n(input_.begin() + pos_, n, b.begin());
    pos_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return ErrNetClosing;
    written += b.size();
    co_return b.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }
  NetAddr LocalAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 1080)); }
  NetAddr RemoteAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 40000)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  size_t written = 0;

 private:
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  size_t chunk_;
  bool closed_ = false;
};

// Datagrams from a list, each from the same sender; then the connection reads as closed.
class InputPacketConn final : public PacketConn {
 public:
  explicit InputPacketConn(std::vector<std::vector<uint8_t>> datagrams) : datagrams_(std::move(datagrams)) {}

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    if (closed_ || next_ >= datagrams_.size()) co_return ErrNetClosing;
    const auto& d = datagrams_[next_++];
    size_t n = std::min(b.size(), d.size());
    std::copy_n(d.begin(), n, b.begin());
    co_return Datagram{n, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 8388))};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override {
    if (closed_) co_return ErrNetClosing;
    co_return b.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }
  NetAddr LocalAddr() const override { return NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 40000)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  std::vector<std::vector<uint8_t>> datagrams_;
  size_t next_ = 0;
  bool closed_ = false;
};

// Cuts an input into pieces, each a 2-byte big-endian length and that many bytes (a last,
// short piece takes what is left).
inline std::vector<std::vector<uint8_t>> SplitPieces(std::span<const uint8_t> data, size_t max_pieces = 64) {
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0;
  while (i < data.size() && out.size() < max_pieces) {
    size_t n = data[i] << 8;
    if (i + 1 < data.size()) n |= data[i + 1];
    i += 2;
    n = std::min(n, data.size() > i ? data.size() - i : 0);
    out.emplace_back(data.begin() + i, data.begin() + i + n);
    i += n;
  }
  return out;
}

}  // namespace engine::fuzzing
