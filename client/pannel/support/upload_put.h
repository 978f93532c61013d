// The byte transfer of an attachment upload: one HTTP PUT of a local file to the storage
// address the panel granted, sent by libcurl on a worker thread so that the request carries
// only "Host", "content-type" and "content-length" (the storage signs exactly those; Qt's
// network access would add User-Agent, Accept-Encoding, Accept-Language and Connection).
//
// The file is streamed from disk by the read callback; exactly the declared bytes are sent
// and a file that ends early aborts the transfer. The trust roots and the proxy decision are
// the HTTP overrides'. Progress reaches the calling (user-interface) thread as queued calls;
// a transfer without progress for the stall time (on the client clock) is stopped. At quit
// the waiting uploads end with an error; at the end of the process every running transfer
// is stopped and waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"

namespace zup::pannel::support {

// A failed or refused transfer; `stalled` for the stall time-out.
class SupportUploadError : public std::runtime_error {
 public:
  explicit SupportUploadError(const std::string& message, bool stalled = false)
      : std::runtime_error(message), stalled_(stalled) {}
  bool stalled() const { return stalled_; }

 private:
  bool stalled_;
};

struct PutRequest {
  std::string url;
  std::string path;
  std::string mimeType;
  std::int64_t length = 0;  // the bytes declared to the panel
  std::string caPem;        // the trusted roots, PEM
  std::string proxy;        // "" for a direct connection, else "http://host:port"
  common::Milliseconds stall{30000};
  common::Clock* clock = nullptr;  // the process clock when none
};

// Only https, and plain http to a loopback host; no user information. Empty when allowed,
// else the reason.
std::string refuseUploadUrl(const std::string& url);

// Sends the file; raises SupportUploadError (a refused URL before the file is opened, a
// changed file, a status outside 200..299, a connection error, the stall). Progress gets
// (bytes sent, total) on the calling thread.
QCoro::Task<void> putFile(PutRequest request, std::function<void(std::int64_t, std::int64_t)> progress);

// At quit (connected to the application's aboutToQuit): stops every running transfer, waits
// for its thread, and ends each waiting upload with "The client is ending" on this thread.
// Uploads started afterwards run as usual.
void endAllUploads();
// Stops every running transfer and waits for their threads without resuming anybody (the
// end of the process, after the application object).
void stopAllUploads();
// How many transfers have a thread running now.
int runningUploads();

}  // namespace zup::pannel::support
