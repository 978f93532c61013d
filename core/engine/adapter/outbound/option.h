#pragma once
// Option records from proxy mappings, through the engine's structure decoder: every record
// of this package has a field table (option.cpp), and one decoder reads them all with weak
// typing, keys matched exactly first and then ignoring case with "_" read as "-". Absent keys
// keep the field's value; required ones are reported together.
//
//   auto opt = option::DecodeProxyOption<HttpOption>(*structure::LoadYAML("{name: h, server: 1.2.3.4, port: '8080'}"));

#include "core/engine/adapter/outbound/carrier.h"
#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/adapter/outbound/dns.h"
#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/adapter/outbound/http.h"
#include "core/engine/adapter/outbound/reality.h"
#include "core/engine/adapter/outbound/reject.h"
#include "core/engine/adapter/outbound/rematch.h"
#include "core/engine/adapter/outbound/restls.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/adapter/outbound/shadowtls.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/adapter/outbound/ssh.h"
#include "core/engine/adapter/outbound/tlsmirror.h"
#include "core/engine/common/structure/structure.h"

namespace engine::adapter::outbound {

namespace structure = common::structure;

// The field tables, found by the decoder through argument-dependent lookup.
const structure::Table<BasicOption>& StructureFields(const BasicOption*);
const structure::Table<DirectOption>& StructureFields(const DirectOption*);
const structure::Table<DnsOption>& StructureFields(const DnsOption*);
const structure::Table<RejectOption>& StructureFields(const RejectOption*);
const structure::Table<RematchOption>& StructureFields(const RematchOption*);
const structure::Table<HttpOption>& StructureFields(const HttpOption*);
const structure::Table<Socks5Option>& StructureFields(const Socks5Option*);
const structure::Table<SshOption>& StructureFields(const SshOption*);
const structure::Table<ShadowSocksOption>& StructureFields(const ShadowSocksOption*);
const structure::Table<simpleObfsOption>& StructureFields(const simpleObfsOption*);
const structure::Table<ECHOptions>& StructureFields(const ECHOptions*);
const structure::Table<RealityOptions>& StructureFields(const RealityOptions*);
const structure::Table<RestlsOptions>& StructureFields(const RestlsOptions*);
const structure::Table<ShadowTLSOptions>& StructureFields(const ShadowTLSOptions*);
const structure::Table<JLSOptions>& StructureFields(const JLSOptions*);
const structure::Table<TLSMirrorOptions>& StructureFields(const TLSMirrorOptions*);
const structure::Table<TLSMirrorTimeSpec>& StructureFields(const TLSMirrorTimeSpec*);
const structure::Table<TLSMirrorTrafficHeader>& StructureFields(const TLSMirrorTrafficHeader*);
const structure::Table<TLSMirrorTrafficTransferCandidate>& StructureFields(const TLSMirrorTrafficTransferCandidate*);
const structure::Table<TLSMirrorTrafficStep>& StructureFields(const TLSMirrorTrafficStep*);
const structure::Table<TLSMirrorTrafficGenerator>& StructureFields(const TLSMirrorTrafficGenerator*);
const structure::Table<TLSMirrorConnectionEnrolment>& StructureFields(const TLSMirrorConnectionEnrolment*);
const structure::Table<TLSMirrorOptions::Padding>& StructureFields(const TLSMirrorOptions::Padding*);
const structure::Table<WSOptions>& StructureFields(const WSOptions*);
const structure::Table<HTTP2Options>& StructureFields(const HTTP2Options*);
const structure::Table<HTTPOptions>& StructureFields(const HTTPOptions*);
const structure::Table<GrpcOptions>& StructureFields(const GrpcOptions*);

namespace option {

// One proxy mapping into the option record of its kind.
template <class R>
Result<R> DecodeProxyOption(const structure::Value& mapping) {
  R r;
  if (auto e = structure::Decoder(structure::ProxySettings()).Decode(mapping, &r); !e) return e.error();
  return r;
}

}  // namespace option
}  // namespace engine::adapter::outbound
