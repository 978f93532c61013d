// The fixed unit the build-cost figure is measured in: Asio with coroutine support, nothing
// of the project. Its compile time under the same flags and load makes figures comparable
// across machines.
#include <boost/asio.hpp>

namespace {
boost::asio::awaitable<int> Twice(int v) { co_return v * 2; }
}  // namespace

int ReferenceUnit() {
  boost::asio::io_context io;
  int out = 0;
  boost::asio::co_spawn(io, Twice(21), [&](std::exception_ptr, int v) { out = v; });
  io.run();
  return out;
}
