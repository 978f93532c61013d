#pragma once
// A Conn for protocol tests: reads come from a fixed input (then EOF), writes are collected,
// both as one stream and call by call (to check how a layer chunks its output).

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/socket/conn.h"

namespace engine {

class ScriptedConn final : public Conn {
 public:
  explicit ScriptedConn(std::vector<uint8_t> input, NetAddr local = NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 1080)))
      : input_(std::move(input)), local_(std::move(local)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pos_ >= input_.size()) co_return ErrEOF;
    size_t n = std::min(b.size(), input_.size() - pos_);
    std::copy_n(input_.begin() + pos_, n, b.begin());
    pos_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    output.insert(output.end(), b.begin(), b.end());
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 40000)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  size_t Unread() const { return input_.size() - pos_; }
  std::vector<uint8_t> output;
  std::vector<std::vector<uint8_t>> writes;

 private:
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  NetAddr local_;
};

}  // namespace engine
