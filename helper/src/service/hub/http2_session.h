#pragma once
// One HTTP/2 connection over plain TCP (prior knowledge), without I/O of its own: the
// server feeds it what the socket read and writes what it hands back.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "helper/src/service/hub/hub.h"

struct nghttp2_session;

namespace zup::helper {

struct HttpLimits {
  size_t max_body_bytes = 64 * 1024;
  size_t max_header_bytes = 8 * 1024;
  uint32_t max_streams = 100;  // concurrent streams per HTTP/2 connection
};

class Http2Session {
 public:
  Http2Session(Hub& hub, HttpLimits limits);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds bytes read from the peer, the connection preface included; false on a
  // protocol fault (the pending output, a GOAWAY among it, should still be sent).
  bool Receive(const uint8_t* data, size_t size);
  // Appends the bytes due to the peer to out; false on a fault.
  bool Send(std::string& out);
  // False once the session has ended (both sides said GOAWAY or a fault).
  bool Alive() const;

  struct Stream;

 private:
  void Respond(int32_t id, Stream& s);

  Hub& hub_;
  HttpLimits limits_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  friend struct Http2Callbacks;
};

}  // namespace zup::helper
