/*
 * Sends one picked file to support storage and fetches links to stored attachments. An upload
 * measures the file, asks the panel for a slot, PUTs the bytes to the slot's address and confirms
 * with the slot's id and token; each step needs the one before it, and an exception at any of them
 * ends the upload. Panel calls go through one helper that adds the auth headers, while the PUT is
 * given no token. The link cache keeps its maps in a shared state, so that a caller waiting on a
 * fetch does not depend on the cache object itself.
 */
#include "client/pannel/support/attachment_service.h"

#include <QFileInfo>
#include <QUrl>

#include "client/common/detached.h"
#include "client/pannel/call_auth_aware.h"
#include "client/pannel/support/ticket_service.h"
#include "client/pannel/support/upload_put.h"

namespace zup::pannel::support {

std::string resolveUploadMime(const std::string& name) {
  // Cut to the last segment first, or a dot in a folder name would count: "v1.2/readme" must give
  // "readme", which has no extension.
  const std::size_t slash = name.find_last_of("/\\");
  const std::string segment = slash == std::string::npos ? name : name.substr(slash + 1);
  const std::size_t dot = segment.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".png" alone gets the generic type.
  // "a/b.tar.PNG" yields ".PNG", is lowered to ".png" and becomes image/png.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = segment.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::map<std::string, std::string> table{
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},       {".webp", "image/webp"},
      {".gif", "image/gif"},  {".mp4", "video/mp4"},   {".webm", "video/webm"},     {".mov", "video/quicktime"},
      {".txt", "text/plain"}, {".log", "text/plain"}};
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

// Returns a reference into the answer, so the caller must keep the answer alive while it reads the
// data.
const Json& attachmentData(const Json& answer) {
  auto it = answer.find("data");
  if (it == answer.end() || !it->is_object()) throw SupportFormatError("Unexpected attachment response");
  return *it;
}

std::int64_t attachmentInt(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it != data.end()) {
    if (it->is_number()) return readInt(&*it);
    std::int64_t v = 0;
    if (it->is_string() && parseIntText(it->get_ref<const std::string&>(), v)) return v;
  }
  throw SupportFormatError("Unexpected integer field in attachment response");
}

std::string attachmentString(const Json& data, const char* key) {
  auto it = data.find(key);
  // An empty string is refused like a missing one, so a slot cannot come out with an empty token
  // or address.
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw SupportFormatError("Unexpected string field in attachment response");
  }
  return it->get<std::string>();
}

UploadSlot readUploadSlot(const Json& answer) {
  const Json& data = attachmentData(answer);
  UploadSlot slot;
  slot.attachmentId = attachmentInt(data, "attachment_id");
  slot.uploadToken = attachmentString(data, "upload_token");
  slot.uploadUrl = attachmentString(data, "upload_url");
  return slot;
}

QCoro::Task<Json> TicketAttachmentService::post(std::string token, std::string path, Json body) {
  HttpService http = options_.http;
  PanelHeaders headers = supportHeaders(token, options_.userAgent ? options_.userAgent() : std::string());
  // The coroutine reads its captures through the lambda object, so that object must outlive each
  // run. It holds copies and moves none of them out, which leaves it callable again.
  auto request = [http, headers, path, body]() mutable -> QCoro::Task<Json> {
    co_return co_await http.postRequest(path, body, headers);
  };
  co_return co_await callAuthAware(request, options_.handler);
}

QCoro::Task<UploadSlot> TicketAttachmentService::requestSlot(std::string token, std::string name, std::int64_t size,
                                                             std::string mimeType, std::optional<std::int64_t> ticketId) {
  Json body = Json::object();
  body["file_name"] = name;
  body["file_size"] = size;
  body["mime_type"] = mimeType;
  // Without a ticket the key is left out altogether, not sent as null.
  if (ticketId) body["ticket_id"] = *ticketId;
  Json answer = co_await post(std::move(token), "/api/v1/user/ticket/attachment/upload-url", std::move(body));
  co_return readUploadSlot(answer);
}

QCoro::Task<void> TicketAttachmentService::put(UploadSlot slot, std::string path, std::string mimeType,
                                               std::int64_t declared, UploadProgress progress) {
  PutRequest request;
  request.url = slot.uploadUrl;
  // A refused address fails before the file is looked at.
  if (std::string refused = refuseUploadUrl(request.url); !refused.empty()) throw SupportUploadError(refused);
  const QFileInfo info(QString::fromStdString(path));
  if (!info.exists() || !info.isFile()) throw SupportUploadError("The file can no longer be read");
  // The slot was requested for the declared length and the same number goes out as the PUT's
  // length, so a file that grew or shrank since is refused here.
  if (info.size() != declared) throw SupportUploadError("The file changed after it was picked");
  request.path = std::move(path);
  request.mimeType = std::move(mimeType);
  request.length = declared;
  if (options_.overrides != nullptr) {
    for (const QSslCertificate& root : options_.overrides->roots()) request.caPem += root.toPem().toStdString();
  }
  const std::string directive = http::HttpOverrides::handleFindProxy(QUrl(QString::fromStdString(request.url)));
  if (directive.rfind("PROXY ", 0) == 0) request.proxy = "http://" + directive.substr(6);
  request.stall = options_.stall;
  request.clock = options_.clock;
  co_await putFile(std::move(request), std::move(progress));
}

QCoro::Task<void> TicketAttachmentService::complete(std::string token, UploadSlot slot) {
  Json body = Json::object();
  body["attachment_id"] = slot.attachmentId;
  body["upload_token"] = slot.uploadToken;
  co_await post(std::move(token), "/api/v1/user/ticket/attachment/complete", std::move(body));
}

QCoro::Task<std::int64_t> TicketAttachmentService::upload(std::string token, std::string name, std::string path,
                                                          UploadProgress progress, std::optional<std::int64_t> ticketId) {
  const std::string mimeType = resolveUploadMime(name);
  const QFileInfo info(QString::fromStdString(path));
  if (!info.exists() || !info.isFile()) throw SupportUploadError("The file can no longer be read");
  // Measured once: this number goes into the slot request and is what put compares the file with
  // later.
  const std::int64_t size = info.size();
  // The limit holds for what is sent, not only for what was picked: the file may have grown.
  if (size > kMaxAttachmentBytes) throw SupportUploadError("The file is larger than 50 MB");
  UploadSlot slot = co_await requestSlot(token, name, size, mimeType, ticketId);
  co_await put(slot, path, mimeType, size, std::move(progress));
  co_await complete(token, slot);
  // The id is handed out after the confirmation has succeeded; if that call throws, the caller
  // gets no id even though the bytes were sent.
  co_return slot.attachmentId;
}

QCoro::Task<std::string> TicketAttachmentService::accessUrl(std::string token, std::int64_t attachmentId) {
  Json body = Json::object();
  body["attachment_id"] = attachmentId;
  Json answer = co_await post(std::move(token), "/api/v1/user/ticket/attachment/access-url", std::move(body));
  co_return attachmentString(attachmentData(answer), "access_url");
}

SupportAccessUrlCache::SupportAccessUrlCache(Fetch fetch, common::Clock* clock)
    : state_(std::make_shared<State>(State{std::move(fetch), clock, {}, {}})) {}

namespace attachment_service_detail {

common::Clock& ClockOf(common::Clock* c) { return c != nullptr ? *c : common::processClock(); }

// Runs one fetch for all who wait on it. Errors are caught here and passed on through the
// completer, so they reach the waiting callers and not the detached runner.
QCoro::Task<void> RunFetch(std::weak_ptr<void> owner, SupportAccessUrlCache::Fetch fetch, std::int64_t id,
                           common::Completer<std::string> done, std::function<void(const std::string*)> settle) {
  (void)owner;
  try {
    std::string url = co_await fetch(id);
    // The maps are settled before the waiters are completed, so one that asks again at once finds
    // the stored entry and not a finished request.
    settle(&url);
    done.complete(url);
  } catch (...) {
    // A failure stores no entry and drops the record, so the next asker starts a new fetch.
    settle(nullptr);
    done.completeError(std::current_exception());
  }
}

}  // namespace attachment_service_detail

QCoro::Task<std::string> SupportAccessUrlCache::urlFor(std::int64_t attachmentId) {
  // From here on the coroutine uses this pointer and not the cache object, which may be destroyed
  // while it waits.
  std::shared_ptr<State> s = state_;
  const common::DateTime now = attachment_service_detail::ClockOf(s->clock).now();
  if (auto e = s->entries.find(attachmentId); e != s->entries.end()) {
    const std::int64_t age = now.microsecondsSinceEpoch() - e->second.fetchedAt.microsecondsSinceEpoch();
    // Compared in microseconds: an entry aged 539.999999 s is still served, one of exactly 540 s
    // is fetched again. The old entry stays in the map until a new address overwrites it.
    if (age < kLifetimeSeconds * 1000000) {
      std::string url = e->second.url;  // co_return would move from the entry
      co_return url;
    }
  }
  // The future is copied out before waiting, because the record may be erased in the meantime.
  if (auto f = s->inFlight.find(attachmentId); f != s->inFlight.end()) {
    common::Future<std::string> shared = f->second.future;
    std::string url = co_await shared;
    co_return url;
  }
  common::Completer<std::string> done;
  common::Future<std::string> future = done.future();
  auto tag = std::make_shared<int>(0);
  // The record goes in before the fetch starts, so that settle finds it even when the fetch ends
  // without suspending. The tag counts by its pointer; its value is not read.
  s->inFlight[attachmentId] = InFlight{future, tag};
  std::weak_ptr<State> weak = s;
  auto settle = [weak, attachmentId, tag](const std::string* url) {
    auto st = weak.lock();
    if (!st) return;
    // Only this request's record: a clear may have let a newer one start.
    if (auto f = st->inFlight.find(attachmentId); f != st->inFlight.end() && f->second.tag == tag) {
      st->inFlight.erase(f);
    }
    if (url != nullptr) st->entries[attachmentId] = Entry{attachment_service_detail::ClockOf(st->clock).now(), *url};
  };
  common::runDetached(attachment_service_detail::RunFetch(s, s->fetch, attachmentId, done, settle), "access url");
  std::string url = co_await future;
  co_return url;
}

// Callers already waiting hold their own copy of the future and still get their result. A request
// made right after this finds neither entry nor record and starts its own fetch.
void SupportAccessUrlCache::clear() {
  state_->entries.clear();
  state_->inFlight.clear();
}

// Tells whether an entry is stored, not whether it is fresh: an expired one counts too.
bool SupportAccessUrlCache::hasEntry(std::int64_t attachmentId) const { return state_->entries.count(attachmentId) > 0; }

}  // namespace zup::pannel::support
