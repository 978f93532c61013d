/*
 * Accepts Sudoku connections and turns them into tunnel traffic. A connection passes the HTTP mask
 * front, then the handshake, then the session header, which decides whether it carries one TCP
 * target, UDP datagrams or many multiplexed streams. Connections refused by the mask front or
 * marked suspicious by the handshake are relayed to the fallback address if one is set. Close and
 * the multiplex handler share the list of live sessions and the closed flag, so that no session
 * outlives the listener. The second half maps the `sudoku` configuration entry to a settings
 * record and opens one listener per configured address.
 */
#include "core/engine/listener/sudoku/sudoku.h"

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/socks5/socks5.h"
#include "core/engine/transport/sudoku/early.h"
#include "core/engine/transport/sudoku/handshake.h"
#include "core/engine/transport/sudoku/layers.h"
#include "core/engine/transport/sudoku/mux.h"
#include "core/engine/transport/sudoku/uot.h"

namespace engine::listener::sudoku {

namespace socks5 = transport::socks5;
namespace structure = common::structure;

namespace {

std::string Trimmed(std::string_view s) { return std::string(common::utils::TrimSpace(s)); }

// One datagram of a UDP session; replies go back through the session's packet connection.
class uotPacket final : public constant::UDPPacket {
 public:
  uotPacket(std::vector<uint8_t> payload, std::shared_ptr<tsudoku::UoTPacketConn> pc, NetAddr local)
      : payload_(std::move(payload)), pc_(std::move(pc)), local_(std::move(local)) {}
  std::span<const uint8_t> Data() const override { return payload_; }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override {
    co_return co_await pc_->WriteTo(b, std::move(addr));
  }
  // Empties the payload, so a span obtained earlier from Data() must not be used afterwards.
  void Drop() override { payload_ = {}; }
  NetAddr LocalAddr() const override { return local_; }

 private:
  std::vector<uint8_t> payload_;
  // Shared by all packets of the session, so a packet still held by the tunnel after the read loop
  // has ended keeps a valid object to reply through.
  std::shared_ptr<tsudoku::UoTPacketConn> pc_;
  NetAddr local_;
};

}  // namespace

// Unset bounds default to 10 and 30, and when just one is given the default moves to meet it: max
// 5 alone gives {5, 5}, min 40 alone gives {40, 40}. Two explicit values are returned unchanged,
// even if min is above max.
std::pair<int, int> PaddingBounds(std::optional<int> min, std::optional<int> max) {
  int lo = min.value_or(10), hi = max.value_or(30);
  if (!min && max && hi < lo) lo = hi;
  if (min && !max && lo > hi) hi = lo;
  return {lo, hi};
}

// Translates the record without checking all of it: only the table type and the tables can fail
// here. New calls Validate on the result for the rest.
Result<tsudoku::ProtocolConfig> BuildProtocolConfig(const SudokuServer& r) {
  auto type = tsudoku::NormalizeTableType(r.TableType);
  if (!type) return type.error();
  auto tables = tsudoku::NewServerTablesWithCustomPatterns(tsudoku::ServerAEADSeed(r.Key), *type, r.CustomTable,
                                                           r.CustomTables);
  if (!tables) return tables.error();
  tsudoku::ProtocolConfig c;
  c.Key = r.Key;
  c.AEADMethod = r.AEADMethod.empty() ? "chacha20-poly1305" : r.AEADMethod;
  // A lone table goes into Table and leaves Tables empty; several go into Tables and leave Table
  // unset, so code that reads the config has to consider both fields.
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = std::move(*tables);
  }
  std::tie(c.PaddingMin, c.PaddingMax) = PaddingBounds(r.PaddingMin, r.PaddingMax);
  // These defaults replace only unset values; an explicit false or 0 from the record is kept.
  c.EnablePureDownlink = r.EnablePureDownlink.value_or(true);
  c.HandshakeTimeoutSeconds = r.HandshakeTimeoutSecond.value_or(5);
  c.DisableHTTPMask = r.DisableHTTPMask;
  c.HTTPMaskMode = r.HTTPMaskMode;
  c.HTTPMaskPathRoot = Trimmed(r.PathRoot);
  return c;
}

// The mask front is created in the body because it takes the address of protoConf_ and needs to
// know whether fallback_ is empty; both members are initialised by then.
Listener::Listener(TunnelPtr tunnel, inbound::Additions additions, tsudoku::ProtocolConfig conf, std::string fallback,
                   inboundhandler::ListenerHandlerPtr handler)
    : frame::Server(std::move(tunnel), std::move(additions), std::string()),
      protoConf_(std::move(conf)),
      fallback_(std::move(fallback)),
      handler_(std::move(handler)) {
  // The tunnel front hands refused requests on for the fallback exactly when there is one.
  tunnelSrv_ = tsudoku::newHTTPMaskTunnelServer(&protoConf_, !fallback_.empty());
}

// The failed handshake has already consumed bytes from the client. They are replayed first, so the
// fallback sees the stream from its beginning, and only then does the two-way relay start. If
// capture is not a recorder, or holds nothing, the relay starts at once.
awaitable<void> Listener::relayToFallback(ConnPtr capture, ConnPtr accepted, ConnPtr fallback) {
  if (auto* rec = dynamic_cast<tsudoku::obfs::BufferedRecorder*>(capture.get())) {
    auto bytes = rec->GetBufferedAndRecorded();
    if (!bytes.empty()) {
      (void)fallback->SetWriteDeadline(SteadyClock::now() + kFallbackReplayTimeout);
      auto w = co_await fallback->Write(bytes);
      // The deadline set above keeps a stalled fallback from holding the connection during the
      // replay. It is lifted before the relay, which may last much longer. On failure both ends
      // are closed here because Relay never gets them.
      if (!w) {
        (void)fallback->Close();
        (void)accepted->Close();
        co_return;
      }
      (void)fallback->SetWriteDeadline(kNoDeadline);
    }
  }
  co_await common::net::Relay(std::move(accepted), std::move(fallback));
}

// Each early exit has to settle the connection itself, by closing it or by handing it to a relay
// or a session handler, as the caller gets no result back.
awaitable<void> Listener::HandleConn(ConnPtr accepted, inbound::Additions additions) {
  // Keeps the listener alive across every co_await below, since the coroutine goes on using its
  // members after it resumes.
  auto self = std::static_pointer_cast<Listener>(shared_from_this());
  const NetAddr remote = accepted->RemoteAddr();
  log::Debugln("[Sudoku] accepted %s", remote);
  auto wrapped = co_await tunnelSrv_.WrapConn(accepted);
  // Handled means that the front has dealt with the connection, so nothing more is read from it
  // here. It is closed only on an error; otherwise it is left as the front leaves it.
  if (wrapped.handled) {
    if (wrapped.err) (void)accepted->Close();
    co_return;
  }
  ConnPtr client = wrapped.conn ? wrapped.conn : accepted;
  // The pointer refers either to the config inside wrapped, which lives in this coroutine's frame,
  // or to protoConf_, which self keeps alive. A config returned by the front takes precedence.
  const tsudoku::ProtocolConfig* conf = wrapped.cfg ? &*wrapped.cfg : &protoConf_;
  // A request refused by the mask front skips the handshake and is relayed from client directly,
  // without the replay step of relayToFallback.
  if (!fallback_.empty() && tsudoku::httpmask::IsHTTPMaskRejected(client.get())) {
    auto fb = inner::HandleTcp(Tunnel(), fallback_, std::string(), remote);
    if (fb) {
      co_await common::net::Relay(client, *fb);
    } else {
      (void)client->Close();
      (void)accepted->Close();
    }
    co_return;
  }
  auto hs = co_await tsudoku::ServerHandshake(client, conf);
  if (!hs) {
    // Only some handshake errors carry a connection. Those are logged as warnings and may go to
    // the fallback; the others, and a fallback that cannot be opened, end in the closes below.
    ConnPtr capture = tsudoku::SuspiciousConn(hs.error());
    if (capture) {
      log::Warnln("[Sudoku] suspicious handshake from %s: %v", remote, hs.error());
      if (!fallback_.empty()) {
        auto fb = inner::HandleTcp(Tunnel(), fallback_, std::string(), remote);
        if (fb) {
          co_await relayToFallback(capture, client, *fb);
          co_return;
        }
      }
      // The wrappers may be the accepted connection itself. Comparing them leaves its closing to
      // the single unconditional call at the end.
      if (capture != accepted) (void)capture->Close();
    } else {
      log::Debugln("[Sudoku] handshake failed from %s: %v", remote, hs.error());
    }
    if (client != accepted) (void)client->Close();
    (void)accepted->Close();
    co_return;
  }
  ConnPtr conn = common::net::NewDeadlineConn(hs->conn);
  auto session = co_await tsudoku::ReadServerSession(conn, &hs->radu);
  if (!session) {
    log::Warnln("[Sudoku] read session failed from %s: %v", remote, session.error());
    (void)conn->Close();
    (void)accepted->Close();
    co_return;
  }
  // Datagram and multiplex sessions run to their end inside their handlers. Only a TCP session
  // leaves the switch, because its target still has to be parsed.
  switch (session->Type) {
    case tsudoku::SessionType::SessionTypeUoT:
      co_await handleUoTSession(session->Conn, remote, std::move(additions));
      co_return;
    case tsudoku::SessionType::SessionTypeMultiplex:
      co_await handleMuxSession(session->Conn, remote, std::move(additions));
      co_return;
    case tsudoku::SessionType::SessionTypeTCP:
      break;
  }
  auto target = socks5::ParseAddr(session->Target);
  // An empty result means that the target is not a valid SOCKS5-form address, so there is nowhere
  // to connect to.
  if (target.empty()) {
    log::Warnln("[Sudoku] invalid target from %s: %q", remote, session->Target);
    (void)session->Conn->Close();
    co_return;
  }
  co_await handler_->HandleSocket(std::move(target), session->Conn, std::move(additions));
}

// Reads datagrams in a loop until the stream ends. Each one names its own target, so a single
// session can reach many destinations, while all replies share the one packet connection.
awaitable<void> Listener::handleUoTSession(ConnPtr conn, NetAddr remote, inbound::Additions additions) {
  auto pc = std::make_shared<tsudoku::UoTPacketConn>(conn);
  // Every datagram of the session names the same local address, apart from the client's other
  // sessions, so replies of one session never reach another.
  const NetAddr local =
      NetAddr::Host("Sudoku", common::utils::NewUUIDV4().String(), 0).WithRaw(remote);
  auto tunnel = Tunnel();
  Error end;
  for (;;) {
    auto d = co_await tsudoku::ReadDatagram(conn.get());
    if (!d) {
      end = d.error();
      break;
    }
    auto target = socks5::ParseAddr(d->address);
    // A bad target costs only this datagram: it has been read in full, so the next one can still
    // be read. A read error, by contrast, ends the session.
    if (target.empty()) {
      log::Debugln("[Sudoku][UoT] drop invalid target: %s", d->address);
      continue;
    }
    auto p = std::make_shared<uotPacket>(std::move(d->payload), pc, local);
    auto [up, m] = inbound::NewPacket(socks5::AddrView(target), std::move(p), constant::Type::SUDOKU,
                                      handler_->Config().Additions);
    // Applied after the handler's own additions, which NewPacket already received, so those of
    // this connection come last.
    inbound::ApplyAdditions(*m, additions);
    tunnel->HandleUDPPacket(std::move(up), std::move(m));
  }
  // End of stream is the normal way for a session to finish and is not logged.
  if (!Is(end, ErrEOF)) log::Debugln("[Sudoku][UoT] session closed: %v", end);
  (void)conn->Close();
}

// Accepts streams until the session closes and starts a task for each, so that a slow target does
// not hold up the other streams.
awaitable<void> Listener::handleMuxSession(ConnPtr conn, NetAddr remote, inbound::Additions additions) {
  auto self = std::static_pointer_cast<Listener>(shared_from_this());
  auto srv = tsudoku::AcceptMultiplexServer(conn);
  if (!srv) {
    log::Debugln("[Sudoku][Mux] start failed from %s: %v", remote, srv.error());
    (void)conn->Close();
    co_return;
  }
  auto mux = *srv;
  // Close may have run while this connection was still in its handshake. A session added after
  // Close has emptied the list would be missed, so it is closed here instead. No co_await may be
  // put between this check and the push_back.
  if (closed_) {
    (void)mux->Close();
    co_return;
  }
  muxSessions_.push_back(mux);
  auto handler = handler_;
  for (;;) {
    auto stream = co_await mux->AcceptTCP();
    // A refused stream does not end the session; the loop stops only once the multiplexer itself
    // is closed.
    if (!stream) {
      if (mux->IsClosed()) break;
      log::Debugln("[Sudoku][Mux] stream from %s refused: %v", remote, stream.error());
      continue;
    }
    auto target = socks5::ParseAddr(stream->Target);
    if (target.empty()) {
      log::Warnln("[Sudoku][Mux] invalid target from %s: %q", remote, stream->Target);
      (void)stream->Conn->Close();
      continue;
    }
    // Each stream is served in a task of its own, which ends with the session.
    auto serve = [](inboundhandler::ListenerHandlerPtr handler, std::vector<uint8_t> target, ConnPtr c,
                    inbound::Additions additions) -> awaitable<void> {
      // The lambda has no captures: its parameters live in the coroutine frame, so they survive
      // after this loop iteration and its serve object are gone.
      co_await handler->HandleSocket(std::move(target), std::move(c), std::move(additions));
    };
    // The additions are copied, not moved, because later streams of the session need them too.
    Spawn(mux->Session()->Done(), serve(handler, std::move(target), stream->Conn, additions));
  }
  // If Close has already taken the list, this finds nothing and does no harm.
  std::erase(muxSessions_, mux);
  log::Debugln("[Sudoku][Mux] session from %s closed: %v", remote, mux->Session()->CloseError());
}

// Stops the server first, then the multiplex sessions. The returned result is that of the server;
// errors from closing sessions are dropped.
Result<void> Listener::Close() {
  auto r = frame::Server::Close();
  closed_ = true;
  // The list is moved out before the sessions are closed, so that a handler erasing its own entry
  // cannot alter the vector being walked.
  auto sessions = std::move(muxSessions_);
  muxSessions_.clear();
  for (auto& s : sessions) (void)s->Close();
  return r;
}

// Defaults are applied to the additions first because both the handler and the listener receive
// them. Any failure returns before a listener is handed out.
Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel, inbound::Additions additions,
                                      SudokuServer record) {
  additions = frame::DefaultAdditions(std::move(additions), "DEFAULT-SUDOKU");
  inboundhandler::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::SUDOKU;
  hc.Additions = additions;
  hc.MuxOption = frame::HandlerMux(record.MuxOption);
  auto handler = inboundhandler::NewListenerHandler(std::move(hc));
  if (!handler) return handler.error();
  // The settings come before the socket, so a bad table leaves no port open.
  auto conf = BuildProtocolConfig(record);
  if (!conf) return conf.error();
  // The record's own check: a key that gives no tables was refused above; an unknown cipher
  // or mode would fail every handshake, so it fails here instead.
  if (auto v = conf->Validate(); !v) return v.error();
  // The fallback is trimmed because an empty string means that there is none; a value of blanks
  // would otherwise count as an address.
  auto l = std::make_shared<Listener>(tunnel, additions, std::move(*conf), Trimmed(record.Fallback), std::move(*handler));
  frame::Settings settings;
  settings.Listen = record.Listen;
  if (auto r = l->Open(lc, settings, nullptr); !r) return r.error();
  return l;
}

// ---- the `sudoku` entry ----

const structure::Table<SudokuHTTPMaskOptions>& StructureFields(const SudokuHTTPMaskOptions*) {
  using structure::F;
  using T = SudokuHTTPMaskOptions;
  // The static table is built once, on first use, and every later call returns the same reference.
  // The same holds for the two tables below.
  static const structure::Table<T> t{"inbound.SudokuHTTPMaskOptions",
                                     "inbound",
                                     {F("disable,omitempty", &T::Disable, "Disable"),
                                      F("mode,omitempty", &T::Mode, "Mode"),
                                      F("path-root,omitempty", &T::PathRoot, "PathRoot")}};
  return t;
}

const structure::Table<SudokuKeys>& StructureFields(const SudokuKeys*) {
  using structure::F;
  using T = SudokuKeys;
  // These fields belong to SudokuKeys, the part that BuildSudokuServer copies as a whole into the
  // listener's record. A new option therefore needs a member there and an entry here, but no
  // copying code.
  static const structure::Table<T> t{
      "inbound.SudokuKeys",
      "inbound",
      {F("key", &T::Key, "Key"), F("aead-method,omitempty", &T::AEADMethod, "AEADMethod"),
       F("padding-min,omitempty", &T::PaddingMin, "PaddingMin"),
       F("padding-max,omitempty", &T::PaddingMax, "PaddingMax"),
       F("table-type,omitempty", &T::TableType, "TableType"),
       F("handshake-timeout,omitempty", &T::HandshakeTimeoutSecond, "HandshakeTimeoutSecond"),
       F("enable-pure-downlink,omitempty", &T::EnablePureDownlink, "EnablePureDownlink"),
       F("custom-table,omitempty", &T::CustomTable, "CustomTable"),
       F("custom-tables,omitempty", &T::CustomTables, "CustomTables"),
       F("disable-http-mask,omitempty", &T::DisableHTTPMask, "DisableHTTPMask"),
       F("http-mask-mode,omitempty", &T::HTTPMaskMode, "HTTPMaskMode"),
       F("path-root,omitempty", &T::PathRoot, "PathRoot"), F("fallback,omitempty", &T::Fallback, "Fallback"),
       F("mux-option,omitempty", &T::MuxOption, "MuxOption")}};
  return t;
}

const structure::Table<SudokuOption>& StructureFields(const SudokuOption*) {
  using structure::Embedded;
  using structure::F;
  using T = SudokuOption;
  static const structure::Table<T> t{"inbound.SudokuOption",
                                     "inbound",
                                     {Embedded(&T::BaseOpt, "BaseOption"), Embedded(&T::Keys, "SudokuKeys"),
                                      F("httpmask,omitempty", &T::HTTPMask, "HTTPMask")}};
  return t;
}

// A failure while writing gives an empty string, as the return type has no room for an error.
std::string SudokuOption::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

// Flattens the entry into one record: the shared keys are copied first, then the optional httpmask
// block overrides some of them, so the order of the steps matters.
SudokuServer BuildSudokuServer(const SudokuOption& o, const std::string& listen) {
  SudokuServer s;
  static_cast<SudokuKeys&>(s) = o.Keys;
  s.Enable = true;
  s.Listen = listen;
  s.PathRoot = Trimmed(o.Keys.PathRoot);
  s.Fallback = Trimmed(o.Keys.Fallback);
  if (o.HTTPMask) {
    // Disable is taken over even when false, so a present block overrides `disable-http-mask:
    // true`. Mode and path root count only when not empty: a top-level root `a` with a blank root
    // in the block stays `a`.
    s.DisableHTTPMask = o.HTTPMask->Disable;
    if (!o.HTTPMask->Mode.empty()) s.HTTPMaskMode = o.HTTPMask->Mode;
    if (auto root = Trimmed(o.HTTPMask->PathRoot); !root.empty()) s.PathRoot = root;
  }
  return s;
}

// Joins the addresses of all open listeners with commas, so the text is empty before Listen and
// after Close.
std::string Sudoku::Address() const {
  std::string out;
  for (const auto& s : servers_) {
    for (const auto& a : s->AddrList()) {
      if (!out.empty()) out += ",";
      out += a;
    }
  }
  return out;
}

// Tries every address even after one fails and returns the failures joined. Listeners that did
// open stay in servers_ in that case too, and keep running until Close.
Result<void> Sudoku::Listen(TunnelPtr tunnel) {
  if (record_.Key.empty()) return NewError(std::string(kRequiresKey));
  const auto lc = base_->ListenConfig();
  std::vector<Error> errs;
  for (const auto& addr : base_->RawAddresses()) {
    // Each address gets its own copy of the record, which is then moved into New, so record_ stays
    // intact for the next one.
    SudokuServer one = record_;
    one.Listen = addr;
    auto s = New(lc, tunnel, base_->Additions(), std::move(one));
    if (!s) {
      errs.push_back(s.error());
      continue;
    }
    servers_.push_back(std::move(*s));
  }
  if (!errs.empty()) return Join(std::move(errs));
  log::Infoln("Sudoku[%s] inbound listening at: %s", Name(), Address());
  return Ok();
}

// One failing listener does not stop the others from being closed. The list is cleared either way,
// so a second call has nothing left to close.
Result<void> Sudoku::Close() {
  std::vector<Error> errs;
  for (const auto& s : servers_) {
    if (auto r = s->Close(); !r) errs.push_back(r.error());
  }
  servers_.clear();
  if (!errs.empty()) return Join(std::move(errs));
  return Ok();
}

// The record is built before option is moved into the Sudoku object, as it reads from it. Its
// Listen value holds the raw address text, which Listen replaces with a single address per
// listener.
Result<kinds::InboundListenerPtr> NewSudoku(std::shared_ptr<SudokuOption> option) {
  if (option->Keys.Key.empty()) return NewError(std::string(kRequiresKey));
  auto base = kinds::NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  SudokuServer record = BuildSudokuServer(*option, (*base)->RawAddress());
  return kinds::InboundListenerPtr(std::make_shared<Sudoku>(std::move(*base), std::move(option), std::move(record)));
}

// Has to run before a `sudoku` entry can be constructed by kind. Decoding errors are returned to
// the caller, and no listener object is made then.
void Install() {
  kinds::SetKindConstructor("sudoku", [](const structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
    auto option = kinds::DecodeOption<SudokuOption>(entry);
    if (!option) return option.error();
    return NewSudoku(std::move(*option));
  });
}

}  // namespace engine::listener::sudoku
