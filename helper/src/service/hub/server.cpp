/*
 * Accepts TCP connections on the loopback address and turns what they carry into calls on one
 * shared Hub. Listen binds the socket and builds the Impl; Serve then starts the accept loop and
 * runs a single io_context on all worker threads. The loop closes connections from other users and
 * gives each remaining one a coroutine on its own strand, where the first bytes choose between
 * HTTP/1 and HTTP/2. Options and hub are shared by all connections, while buffer, parser and
 * session belong to one. HTTP/1 requests are handled directly on the worker thread, which is held
 * until the hub returns.
 */
#include "helper/src/service/hub/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <thread>
#include <vector>

#include "core/engine/common/peer/peer.h"

namespace zup::helper {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// With this token an await returns its error code in a tuple instead of throwing, so each caller
// must check ec itself.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// Separates parse errors from socket errors and timeouts by category. Any http::error value would
// serve for the comparison, since they share one category.
bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category();
}

bool IsContinue(beast::string_view v) {
  constexpr std::string_view want = "100-continue";
  // The size is compared first, so std::equal cannot run past want. Only ASCII letters are folded:
  // "100-Continue" matches.
  return v.size() == want.size() && std::equal(v.begin(), v.end(), want.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

}  // namespace

struct HubServer::Impl {
  // Members are initialised in declaration order, and hub, threads and ioc read those before them,
  // so opts must stay first. hardware_concurrency may return 0, which std::max turns into one
  // thread.
  explicit Impl(HubOptions o)
      : opts(std::move(o)),
        hub(opts.allowed_digest, opts.state, opts.owner),
        threads(opts.threads ? opts.threads : std::max(1u, std::thread::hardware_concurrency())),
        ioc(static_cast<int>(threads)) {}

  HubOptions opts;
  Hub hub;
  unsigned threads;
  uint16_t port = 0;
  // Declared after the hub: pending connections are destroyed with the context first.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};

  // The reply is taken by reference: GCC 12 destroys a temporary argument of an awaited
  // coroutine twice.
  asio::awaitable<bool> Write(beast::tcp_stream& stream, unsigned version, bool head, Reply& reply, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(reply.status);
    res.set(http::field::content_type, beast::string_view(reply.content_type.data(), reply.content_type.size()));
    res.keep_alive(keep_alive);
    // A HEAD reply states the length the body would have but sends none; the client would take
    // body bytes for the start of the next reply.
    if (head) {
      res.content_length(reply.body.size());
    } else {
      res.body() = std::move(reply.body);
      res.prepare_payload();
    }
    stream.expires_after(opts.write_timeout);
    auto [ec, n] = co_await http::async_write(stream, res, kTok);
    co_return !ec;
  }

  // Ends a connection whose request was refused before it was read whole: the unread
  // rest is read and dropped for a short while, so the kernel does not answer it with a
  // reset that would destroy the refusal before the client has read it.
  asio::awaitable<void> LingerClose(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once for the whole loop, so draining takes at most two seconds however the client sends.
    // The loop also stops once 1 MiB (1u << 20) has been dropped.
    stream.expires_after(std::min<std::chrono::milliseconds>(opts.request_timeout, std::chrono::seconds(2)));
    static thread_local char sink[16384];
    size_t dropped = 0;
    while (dropped < (1u << 20)) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTok);
      if (ec) break;
      dropped += n;
    }
  }

  asio::awaitable<void> ServeHttp1(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    for (;;) {
      // Each request needs a fresh parser, but the buffer lives outside the loop because it may
      // already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opts.limits.max_header_bytes));
      parser.body_limit(opts.limits.max_body_bytes);
      // One fixed deadline covers header and body together.
      const auto deadline = std::chrono::steady_clock::now() + opts.request_timeout;
      stream.expires_at(deadline);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTok);
      if (ec) {
        Reply refusal;
        if (ec == http::error::header_limit) {
          refusal = Reply{431, kTextPlainUtf8, "Request header fields too large"};
        } else if (ec == http::error::body_limit) {
          refusal = Reply{413, kTextPlainUtf8, "Request body too large"};
        } else if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
          refusal = Reply{400, kTextPlainUtf8, "Bad Request"};
        } else {
          co_return;
        }
        // The request line may not have been read; HTTP/1.1 is the message's default.
        if (co_await Write(stream, refusal.status == 400 ? 11 : parser.get().version(), false, refusal, false)) {
          co_await LingerClose(stream);
        }
        co_return;
      }
      auto& msg = parser.get();
      const unsigned version = msg.version();
      const bool head = msg.method() == http::verb::head;
      bool keep_alive = msg.keep_alive();
      std::optional<std::string> body_error;
      if (!parser.is_done()) {
        // Such a client holds its body back until it gets the interim reply, so that must be
        // written before the body is read. Setting the same deadline again afterwards gives it no
        // extra time.
        if (auto it = msg.find(http::field::expect); it != msg.end() && IsContinue(it->value())) {
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTok);
          if (wec) co_return;
          stream.expires_at(deadline);
        }
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTok);
        // A chunked body announces no length in its header, so its size can show only while it is
        // being read.
        if (bec == http::error::body_limit) {
          Reply refusal{413, kTextPlainUtf8, "Request body too large"};
          if (co_await Write(stream, version, head, refusal, false)) co_await LingerClose(stream);
          co_return;
        }
        if (bec == beast::error::timeout) co_return;
        if (bec) {
          const bool eof = bec == http::error::partial_message || bec == http::error::end_of_stream ||
                           bec == asio::error::eof;
          // Other read errors still reach the hub, which makes the reply from body_error. The
          // connection cannot be kept, since the place where the next request starts is unknown.
          body_error = eof ? engine::ErrUnexpectedEOF.Message() : bec.message();
          keep_alive = false;
        }
      }
      // The views in req point into msg, which the parser owns, so the parser must live until
      // Handle returns.
      Request req;
      req.method = View(msg.method_string());
      req.target = View(msg.target());
      if (auto it = msg.find(http::field::content_type); it != msg.end()) req.content_type = View(it->value());
      if (auto it = msg.find(http::field::origin); it != msg.end()) req.origin = View(it->value());
      req.body = msg.body();
      req.body_error = std::move(body_error);
      Reply reply = hub.Handle(req);
      if (!co_await Write(stream, version, head, reply, keep_alive)) co_return;
      if (!keep_alive) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> ServeHttp2(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    Http2Session session(hub, opts.limits);
    std::string out;
    bool ok = true;
    // Hands over everything buffered and then empties the buffer, so a frame split between two
    // reads is left to the session to piece together.
    auto feed = [&] {
      auto d = buffer.data();
      ok = session.Receive(static_cast<const uint8_t*>(d.data()), d.size());
      buffer.consume(d.size());
    };
    // The preface, and perhaps frames after it, were read while the protocol was being chosen, so
    // they are fed before the first read.
    feed();
    for (;;) {
      out.clear();
      const bool sent = session.Send(out);
      if (!out.empty()) {
        stream.expires_after(opts.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kTok);
        if (ec) co_return;
      }
      // Checked only after the write, so output the session produced on a failed Receive still
      // goes out before the connection ends.
      if (!ok || !sent || !session.Alive()) co_return;
      stream.expires_after(opts.request_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16384), kTok);
      if (ec) co_return;
      buffer.commit(n);
      feed();
    }
  }

  // A connection that opens with the HTTP/2 preface is HTTP/2, anything else HTTP/1.
  asio::awaitable<void> ServeConnection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    stream.expires_after(opts.request_timeout);
    for (;;) {
      // Only the bytes received so far are compared. A lone "P" still fits the preface and leads
      // to another read; "PO" from a POST differs and goes to HTTP/1. Nothing is consumed here, so
      // the chosen server sees every byte.
      const size_t n = std::min(buffer.size(), kPreface.size());
      if (n > 0 && std::memcmp(buffer.data().data(), kPreface.data(), n) != 0) break;
      if (n == kPreface.size()) {
        co_await ServeHttp2(stream, buffer);
        co_return;
      }
      auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), kTok);
      if (ec) co_return;
      buffer.commit(got);
    }
    co_await ServeHttp1(stream, buffer);
  }

  // Whether the connection's other end is a socket of the helper's user, by the kernel's
  // table of loopback connections.
  bool CallerIsOwner(int fd) const {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Each failure counts as not the owner: no peer address, a peer that is not IPv4, or no entry
    // found for the connection.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return false;
    auto caller = engine::peer::findLoopbackPeer(port, ntohs(peer.sin_port));
    return caller && caller->uid == hub.owner();
  }

  asio::awaitable<void> AcceptLoop() {
    asio::steady_timer pause(ioc);
    for (;;) {
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTok);
      if (ec == asio::error::operation_aborted) co_return;
      // accept4 directly, so the connection is close-on-exec from its first moment.
      int fd = ec ? -1 : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int e = ec ? 0 : errno;
        // These errors concern one connection or a passing state, so the loop tries again at once.
        // Others, such as running out of descriptors, would return immediately while the listener
        // stays readable, and the pause keeps the loop from spinning.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == ECONNRESET ||
            e == ECONNREFUSED) {
          continue;
        }
        pause.expires_after(opts.accept_pause);
        co_await pause.async_wait(kTok);
        continue;
      }
      if (!CallerIsOwner(fd)) {
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Several threads run the context, so the strand keeps the connection's reads, writes and
      // timer from running at the same time.
      tcp::socket socket(asio::make_strand(ioc));
      beast::error_code aec;
      socket.assign(tcp::v4(), fd, aec);
      // The socket takes the descriptor over only when assign succeeds, so here it is closed by
      // hand.
      if (aec) {
        ::close(fd);
        continue;
      }
      // Copied first, because the next call moves the socket away.
      auto ex = socket.get_executor();
      asio::co_spawn(ex, ServeConnection(std::move(socket)), asio::detached);
    }
  }
};

engine::Result<std::unique_ptr<HubServer>> HubServer::Listen(HubOptions options) {
  if (!IsDigestText(options.allowed_digest)) {
    return engine::NewError("the allowed core digest is not 64 lower-case hexadecimal characters");
  }
  const std::string address = "127.0.0.1:" + std::to_string(options.port);
  auto fail = [&](std::string_view op, int fd) {
    // errno is saved before close, which may overwrite it.
    const std::error_code code(errno, std::system_category());
    if (fd >= 0) ::close(fd);
    return engine::WrapText(engine::SysError(op, code), "listen tcp " + address);
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", -1);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind", fd);
  if (::listen(fd, 128) != 0) return fail("listen", fd);
  socklen_t len = sizeof sa;
  // With port 0 the kernel picks the port, and this call finds out which one. CallerIsOwner needs
  // the real number too.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("getsockname", fd);

  auto impl = std::make_unique<Impl>(std::move(options));
  impl->port = ntohs(sa.sin_port);
  beast::error_code ec;
  impl->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return engine::WrapText(engine::SysError("listen", std::error_code(ec.value(), std::system_category())), "listen tcp " + address);
  }
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<HubServer>(new HubServer(std::move(impl)));
}

HubServer::HubServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
HubServer::~HubServer() = default;

uint16_t HubServer::Port() const { return impl_->port; }
Hub& HubServer::hub() { return impl_->hub; }

void HubServer::Serve() {
  // Queued before the workers start, since run returns at once when the context has no work.
  asio::co_spawn(impl_->ioc, impl_->AcceptLoop(), asio::detached);
  std::vector<std::thread> workers;
  workers.reserve(impl_->threads);
  for (unsigned i = 0; i < impl_->threads; ++i) workers.emplace_back([this] { impl_->ioc.run(); });
  for (auto& w : workers) w.join();
}

// Workers finish the handler they are in and then leave run. Suspended connections are destroyed
// with the context, and since it is not restarted, Serve cannot be used again.
void HubServer::Shutdown() { impl_->ioc.stop(); }

}  // namespace zup::helper
