#pragma once
// Option records from proxy mappings: each record lists its fields in a small table (key,
// optional mark, where the value goes), and one decoder walks the table over a yaml-cpp
// mapping with weak typing, the keys matched exactly first and then ignoring case with "_"
// read as "-". Absent keys keep the field's value; required ones are reported together.
//
//   auto opt = option::DecodeHttpOption(YAML::Load("{name: h, server: 1.2.3.4, port: '8080'}"));

#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/adapter/outbound/dns.h"
#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/adapter/outbound/http.h"
#include "core/engine/adapter/outbound/reality.h"
#include "core/engine/adapter/outbound/reject.h"
#include "core/engine/adapter/outbound/rematch.h"
#include "core/engine/adapter/outbound/restls.h"
#include "core/engine/adapter/outbound/shadowtls.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/adapter/outbound/ssh.h"

namespace engine::adapter::outbound::option {

// Decodes one value (a node that is present and not null) into its field; the path names
// the value in messages.
template <class R>
using Setter = std::function<Result<void>(R& record, const YAML::Node& value, const std::string& path)>;

template <class R>
struct Field {
  std::string key;
  bool optional = true;
  Setter<R> set;
};
template <class R>
using Fields = std::vector<Field<R>>;

// Scalar and container conversions with weak typing.
Result<void> DecodeValue(const YAML::Node& n, const std::string& path, bool& out);
Result<void> DecodeValue(const YAML::Node& n, const std::string& path, int& out);
Result<void> DecodeValue(const YAML::Node& n, const std::string& path, std::string& out);
Result<void> DecodeValue(const YAML::Node& n, const std::string& path, std::vector<std::string>& out);
Result<void> DecodeValue(const YAML::Node& n, const std::string& path, std::map<std::string, std::string>& out);
Result<void> DecodeValue(const YAML::Node& n, const std::string& path, DNSPrefer& out);
Result<void> DecodeValue(const YAML::Node& n, const std::string& path, std::optional<std::string>& out);

// The record's fields from a mapping; errors of all fields joined by ",", the unset
// required keys last ("'%s' has unset fields: %s").
template <class R>
Result<void> DecodeRecord(const YAML::Node& n, const std::string& name, R& record, const Fields<R>& fields);

namespace internal {
std::string KindName(const YAML::Node& n);
// The key of the mapping that stands for `key`, or none.
std::optional<std::string> FindKey(const YAML::Node& n, const std::string& key, std::string* path_key);
std::string JoinPath(const std::string& parent, const std::string& key);
Error Joined(const std::vector<std::string>& texts);
}  // namespace internal

template <class R>
Result<void> DecodeRecord(const YAML::Node& n, const std::string& name, R& record, const Fields<R>& fields) {
  if (!n.IsMap()) return Errorf("'%s' expected a map, got '%s'", name, internal::KindName(n));
  std::vector<std::string> noted, unset;
  for (const auto& f : fields) {
    std::string pathKey = f.key;
    auto key = internal::FindKey(n, f.key, &pathKey);
    if (!key) {
      if (!f.optional) unset.push_back(pathKey);
      continue;
    }
    YAML::Node v = n[*key];
    if (!v.IsDefined() || v.IsNull()) continue;  // written without a value: the default stays
    if (auto r = f.set(record, v, internal::JoinPath(name, pathKey)); !r) noted.push_back(r.error().Message());
  }
  if (!unset.empty()) {
    std::sort(unset.begin(), unset.end());
    std::string list;
    for (const auto& k : unset) list += (list.empty() ? "" : ", ") + k;
    noted.push_back(Sprintf("'%s' has unset fields: %s", name, list));
  }
  if (!noted.empty()) return internal::Joined(noted);
  return Ok();
}

// A field stored in a member of the record.
template <class R, class T>
Field<R> Member(std::string key, T R::*member, bool optional = true) {
  return {std::move(key), optional,
          [member](R& r, const YAML::Node& v, const std::string& path) { return DecodeValue(v, path, r.*member); }};
}
// A nested block (a mapping under its own key) decoded with its own table.
template <class R, class S>
Field<R> Block(std::string key, S R::*member, Fields<S> fields) {
  return {std::move(key), true, [member, fields = std::move(fields)](R& r, const YAML::Node& v, const std::string& path) {
            return DecodeRecord(v, path, r.*member, fields);
          }};
}
// The fields of an embedded record, read from the record's own level.
template <class R, class S>
void Squash(Fields<R>& into, S R::*member, const Fields<S>& fields) {
  for (const auto& f : fields)
    into.push_back({f.key, f.optional, [member, set = f.set](R& r, const YAML::Node& v, const std::string& path) {
                      return set(r.*member, v, path);
                    }});
}

// The tables of the records this package decodes.
const Fields<BasicOption>& BasicOptionFields();
const Fields<ECHOptions>& ECHOptionsFields();
const Fields<RealityOptions>& RealityOptionsFields();
const Fields<RestlsOptions>& RestlsOptionsFields();
const Fields<ShadowTLSOptions>& ShadowTLSOptionsFields();
const Fields<JLSOptions>& JLSOptionsFields();

Result<DirectOption> DecodeDirectOption(const YAML::Node& mapping);
Result<DnsOption> DecodeDnsOption(const YAML::Node& mapping);
Result<RejectOption> DecodeRejectOption(const YAML::Node& mapping);
Result<RematchOption> DecodeRematchOption(const YAML::Node& mapping);
Result<HttpOption> DecodeHttpOption(const YAML::Node& mapping);
Result<Socks5Option> DecodeSocks5Option(const YAML::Node& mapping);
Result<SshOption> DecodeSshOption(const YAML::Node& mapping);

}  // namespace engine::adapter::outbound::option
