// Requests to the helper's loopback API: an HTTP/1 request read with the server's limits and
// routed, an HTTP/2 connection's bytes fed to the session, and the /start body. The first
// byte picks. The hub has a state of its own and a digest no file has, so nothing starts.

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

#include "helper/src/service/hub/http2_session.h"
#include "helper/src/service/hub/hub.h"
#include "helper/src/service/hub/start_params.h"

namespace http = boost::beast::http;
using namespace zup::helper;

namespace {

Hub& FuzzHub() {
  static Hub hub(std::string(64, '0'), std::make_shared<HubState>());
  return hub;
}

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

void Http1(std::span<const uint8_t> in) {
  const HttpLimits limits;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  boost::beast::error_code ec;
  size_t off = 0;
  while (off < in.size() && !parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(in.data() + off, in.size() - off), ec);
    if (ec == http::error::need_more) break;
    if (ec) return;
    if (n == 0) break;
    off += n;
  }
  std::optional<std::string> body_error;
  if (!parser.is_header_done()) return;
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec) body_error = ec.message();
  }
  auto& msg = parser.get();
  Request req;
  req.method = View(msg.method_string());
  req.target = View(msg.target());
  if (auto it = msg.find(http::field::content_type); it != msg.end()) req.content_type = View(it->value());
  if (auto it = msg.find(http::field::origin); it != msg.end()) req.origin = View(it->value());
  req.body = msg.body();
  req.body_error = std::move(body_error);
  (void)FuzzHub().Handle(req);
}

void Http2(std::span<const uint8_t> in) {
  Http2Session session(FuzzHub(), HttpLimits{});
  std::string out;
  // The connection's bytes in the pieces they might arrive in.
  size_t off = 0;
  while (off < in.size() && session.Alive()) {
    size_t n = std::min<size_t>(in.size() - off, 1 + in[off] * 4);
    if (!session.Receive(in.data() + off, n)) break;
    off += n;
    out.clear();
    if (!session.Send(out)) break;
  }
  out.clear();
  (void)session.Send(out);
}

}  // namespace

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Http1(in);
      break;
    case 1:
      Http2(in);
      break;
    case 2:
      (void)ParseStartParams(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
