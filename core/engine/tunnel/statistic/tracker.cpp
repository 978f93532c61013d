/*
 * Builds trackers and does their counting. A factory fills the record from the connection, pushes
 * the starting totals and joins the tracker to the manager, in that order. From then on a read or
 * write awaits the wrapped connection first and counts the result only when it succeeded. Close
 * undoes the join and then closes the connection.
 */
#include "core/engine/tunnel/statistic/tracker.h"

namespace engine::tunnel::statistic {
namespace {

// The chains are copied into the record once. A later AppendToChains changes the connection, and
// so the proxied-or-direct choice made while counting, but not what the record shows.
TrackerInfoPtr NewInfo(const constant::Connection& conn, constant::MetadataPtr metadata, const constant::Rule* rule,
                       int64_t up, int64_t down) {
  // Writes into the caller's shared record, and has to come before that pointer is moved away
  // below.
  metadata->RemoteDst = conn.RemoteDestination();
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = common::utils::NewUUIDV4();
  info->Start = std::chrono::system_clock::now();
  info->Metadata = std::move(metadata);
  info->Chain = conn.Chains();
  info->ProviderChain = conn.ProviderChains();
  info->UploadTotal = up;
  info->DownloadTotal = down;
  // The rule's type and payload are copied as text, so the record doesn't depend on the rule's
  // lifetime.
  if (rule != nullptr) {
    info->Rule = std::string(constant::ToString(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

// The record already got these figures in NewInfo, so only the manager is told. With up = 120 and
// down = 0, a single PushUploaded results.
void PushInitial(Manager& m, const constant::Connection& conn, int64_t up, int64_t down, bool push) {
  if (!push) return;
  if (up > 0) m.PushUploaded(up, LastOf(conn.Chains()));
  if (down > 0) m.PushDownloaded(down, LastOf(conn.Chains()));
}

}  // namespace

void tcpTracker::CountDownload(int64_t n) {
  // Relaxed order is enough: the sum has to be exact, but no other data is published through it.
  info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  if (push_) manager_.PushDownloaded(n, LastOf(c_->Chains()));
}

void tcpTracker::CountUpload(int64_t n) {
  info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
  if (push_) manager_.PushUploaded(n, LastOf(c_->Chains()));
}

awaitable<Result<size_t>> tcpTracker::Read(std::span<uint8_t> b) {
  auto r = co_await c_->Read(b);
  if (r) CountDownload(static_cast<int64_t>(*r));
  co_return r;
}

awaitable<Result<size_t>> tcpTracker::Write(std::span<const uint8_t> b) {
  auto r = co_await c_->Write(b);
  // A short write reports its count with the error; the runtime returns the error alone, so a
  // failed write counts nothing.
  if (r) CountUpload(static_cast<int64_t>(*r));
  co_return r;
}

Result<void> tcpTracker::Close() {
  // Leaving first means the table stops offering the tracker before its connection is closed.
  manager_.Leave(*this);
  return c_->Close();
}

void udpTracker::Down(int64_t n) {
  info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  if (push_) manager_.PushDownloaded(n, LastOf(pc_->Chains()));
}

awaitable<Result<Datagram>> udpTracker::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await pc_->ReadFrom(b);
  if (r) Down(static_cast<int64_t>(r->n));
  co_return r;
}

awaitable<Result<constant::PacketConn::Packet>> udpTracker::WaitReadFrom() {
  auto r = co_await pc_->WaitReadFrom();
  if (r) Down(static_cast<int64_t>(r->data.size()));
  co_return r;
}

awaitable<Result<size_t>> udpTracker::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  auto r = co_await pc_->WriteTo(b, std::move(addr));
  if (r) {
    // Counts what the connection reports as sent, which need not equal b.size().
    info_->UploadTotal.fetch_add(static_cast<int64_t>(*r), std::memory_order_relaxed);
    if (push_) manager_.PushUploaded(static_cast<int64_t>(*r), LastOf(pc_->Chains()));
  }
  co_return r;
}

Result<void> udpTracker::Close() {
  manager_.Leave(*this);
  return pc_->Close();
}

std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t up, int64_t down, bool push) {
  auto info = NewInfo(*conn, std::move(metadata), rule, up, down);
  PushInitial(manager, *conn, up, down, push);
  auto t = std::make_shared<tcpTracker>(std::move(conn), manager, std::move(info), push);
  // Joined last, so anyone who gets the tracker from the table or the request hook sees its
  // starting totals. The calls above also need conn before it is moved into the tracker.
  manager.Join(t);
  return t;
}

std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule, int64_t up,
                                          int64_t down, bool push) {
  auto info = NewInfo(*conn, std::move(metadata), rule, up, down);
  PushInitial(manager, *conn, up, down, push);
  auto t = std::make_shared<udpTracker>(std::move(conn), manager, std::move(info), push);
  manager.Join(t);
  return t;
}

}  // namespace engine::tunnel::statistic
