#pragma once
// The contexts of one inbound stream and of one DNS request served locally.

#include <optional>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/adapters.h"

namespace engine::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(common::utils::UUID id, constant::MetadataPtr metadata, common::net::BufferedConnPtr conn)
      : id_(id), metadata_(std::move(metadata)), conn_(std::move(conn)) {}
  std::shared_ptr<engine::Conn> Conn() const override { return conn_; }
  const common::utils::UUID& ID() const override { return id_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }
  const common::net::BufferedConnPtr& Buffered() const { return conn_; }

 private:
  common::utils::UUID id_;
  constant::MetadataPtr metadata_;
  common::net::BufferedConnPtr conn_;
};

// The stream goes behind a read buffer (unchanged when it already is one).
std::shared_ptr<ConnContext> NewConnContext(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr metadata);

// The kind of answer a local DNS request got: "host", "fakeip" or "raw"; empty until set.
// The request's ID is drawn when first asked for: the server answers most requests from the
// cache without anyone reading it, and a draw from the random source costs more than such
// an answer's other steps.
class DNSContext {
 public:
  explicit DNSContext(Context ctx) : ctx_(std::move(ctx)) {}
  const Context& Ctx() const { return ctx_; }
  const common::utils::UUID& ID() const {
    if (!id_) id_ = common::utils::NewUUIDV4();
    return *id_;
  }
  void SetType(std::string tp) { tp_ = std::move(tp); }
  const std::string& Type() const { return tp_; }

 private:
  Context ctx_;
  mutable std::optional<common::utils::UUID> id_;
  std::string tp_;
};

inline DNSContext NewDNSContext(Context ctx) { return DNSContext(std::move(ctx)); }

}  // namespace engine::context
