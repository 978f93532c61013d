// `TicketAttachmentService`: the upload of one file (an upload slot from the panel, the PUT
// of its bytes to the storage address, the confirmation) and the access addresses of stored
// attachments; `resolveUploadMime` types a file by its name; `SupportAccessUrlCache` keeps
// access addresses for nine minutes on the client clock and lets concurrent askers share one
// request. The attachment replies are read strictly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/http/http_overrides.h"
#include "client/pannel/auth_response_handler.h"
#include "client/pannel/http_service.h"
#include "client/pannel/support/support_records.h"

namespace zup::pannel::support {

// The largest file the chat sends: 50 MiB.
inline constexpr std::int64_t kMaxAttachmentBytes = 52428800;

// By the extension of the name's last segment, lower-cased; "application/octet-stream" else.
std::string resolveUploadMime(const std::string& name);

struct UploadSlot {
  std::int64_t attachmentId = 0;
  std::string uploadToken;
  std::string uploadUrl;
};

// The strict readers of the attachment replies (SupportFormatError on a mismatch).
const Json& attachmentData(const Json& answer);
std::int64_t attachmentInt(const Json& data, const char* key);
std::string attachmentString(const Json& data, const char* key);
UploadSlot readUploadSlot(const Json& answer);

using UploadProgress = std::function<void(std::int64_t sent, std::int64_t total)>;

struct AttachmentServiceOptions {
  HttpService http;
  std::function<std::string()> userAgent;
  AuthResponseHandler* handler = nullptr;    // the process's when none
  const http::HttpOverrides* overrides = nullptr;  // required: the PUT's roots and proxy decision
  common::Clock* clock = nullptr;            // the process clock when none
  common::Milliseconds stall{30000};         // a PUT without progress this long fails
};

class TicketAttachmentService {
 public:
  explicit TicketAttachmentService(AttachmentServiceOptions options) : options_(std::move(options)) {}

  // The panel's attachment id of the uploaded file.
  QCoro::Task<std::int64_t> upload(std::string token, std::string name, std::string path, UploadProgress progress,
                                   std::optional<std::int64_t> ticketId);
  QCoro::Task<UploadSlot> requestSlot(std::string token, std::string name, std::int64_t size, std::string mimeType,
                                      std::optional<std::int64_t> ticketId);
  // Fails unless the file still has the declared length.
  QCoro::Task<void> put(UploadSlot slot, std::string path, std::string mimeType, std::int64_t declared,
                        UploadProgress progress);
  QCoro::Task<void> complete(std::string token, UploadSlot slot);
  QCoro::Task<std::string> accessUrl(std::string token, std::int64_t attachmentId);

 private:
  QCoro::Task<Json> post(std::string token, std::string path, Json body);
  AttachmentServiceOptions options_;
};

class SupportAccessUrlCache {
 public:
  using Fetch = std::function<QCoro::Task<std::string>(std::int64_t attachmentId)>;
  // Entries live 540 s.
  static constexpr std::int64_t kLifetimeSeconds = 540;

  explicit SupportAccessUrlCache(Fetch fetch, common::Clock* clock = nullptr);

  QCoro::Task<std::string> urlFor(std::int64_t attachmentId);
  void clear();
  bool hasEntry(std::int64_t attachmentId) const;

 private:
  struct Entry {
    common::DateTime fetchedAt;
    std::string url;
  };
  struct InFlight {
    common::Future<std::string> future;
    std::shared_ptr<int> tag;  // tells this request's record from a later one's
  };
  struct State {
    Fetch fetch;
    common::Clock* clock;
    std::map<std::int64_t, Entry> entries;
    std::map<std::int64_t, InFlight> inFlight;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zup::pannel::support
