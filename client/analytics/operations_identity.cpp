/*
 * Makes, serialises and stores the record that names one installation. Bytes read from disk pass
 * through readIdentityFile, which parses them, has fromJson check the fields and then opens a
 * sealed credential, so a caller gets either a complete identity with a clear credential or none.
 * Writing goes the other way: the credential is sealed, toJson builds the object and the file is
 * replaced as a whole. In memory the credential is therefore in clear, and sealing happens in
 * write alone.
 */
#include "client/analytics/operations_identity.h"

#include <filesystem>
#include <regex>
#include <system_error>

#include <QRandomGenerator>

#include "client/common/app_path.h"
#include "client/storage/atomic_file.h"

namespace zup::analytics {

namespace identity_detail {

bool IsInstallationId(const std::string& text) {
  static const std::regex pattern("^[a-f0-9]{64}$");
  return std::regex_match(text, pattern);
}

}  // namespace identity_detail

// Eight 32-bit words give 256 random bits, and at four bits a digit that makes the 64 digits
// IsInstallationId demands.
OperationsIdentity OperationsIdentity::create(const common::DateTime& now) {
  static constexpr char kHex[] = "0123456789abcdef";
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  std::string id;
  for (quint32 w : words) {
    // Going from the top nibble down keeps leading zeros: the word 0x2a adds 0000002a, so the
    // length never varies.
    for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(w >> shift) & 0xf];
  }
  return OperationsIdentity{.installationId = id, .firstStartedAt = now.toUtc()};
}

OperationsIdentity OperationsIdentity::copyWith(const OperationsIdentityChanges& changes) const {
  OperationsIdentity out = *this;
  // Doubly optional: an unset outer value keeps the credential, while an outer value holding
  // nullopt clears it.
  if (changes.credential) out.credential = *changes.credential;
  if (changes.registrationAttempted) out.registrationAttempted = *changes.registrationAttempted;
  if (changes.sequence) out.sequence = *changes.sequence;
  return out;
}

Json OperationsIdentity::toJson() const {
  Json j = Json::object();
  j["installation_id"] = installationId;
  j["first_started_at"] = firstStartedAt.toUtc().toIso8601String();
  j["credential"] = credential ? Json(*credential) : Json(nullptr);
  j["sequence"] = sequence;
  j["registration_attempted"] = registrationAttempted;
  return j;
}

std::optional<OperationsIdentity> OperationsIdentity::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto id = json.find("installation_id");
  if (id == json.end() || !id->is_string() || !identity_detail::IsInstallationId(id->get<std::string>())) {
    return std::nullopt;
  }
  auto started = json.find("first_started_at");
  if (started == json.end()) return std::nullopt;
  // A value that is not a string is turned into its JSON text, so tryParse alone decides whether
  // it is a time.
  const std::string startedText = started->is_string() ? started->get<std::string>() : started->dump();
  std::optional<common::DateTime> startedAt = common::DateTime::tryParse(startedText);
  if (!startedAt) return std::nullopt;
  auto seq = json.find("sequence");
  if (seq == json.end() || !seq->is_number_integer()) return std::nullopt;
  std::int64_t sequence = 0;
  if (seq->is_number_unsigned()) {
    // Compared before the conversion to int64_t, since a value such as 18446744073709551615 would
    // become -1 there.
    if (seq->get<std::uint64_t>() >= static_cast<std::uint64_t>(kSequenceLimit)) return std::nullopt;
    sequence = static_cast<std::int64_t>(seq->get<std::uint64_t>());
  } else {
    sequence = seq->get<std::int64_t>();
    if (sequence < 0 || sequence >= kSequenceLimit) return std::nullopt;
  }
  std::optional<std::string> credential;
  // A missing key and null both mean no credential yet, but an empty string or another type spoils
  // the whole record.
  if (auto c = json.find("credential"); c != json.end() && !c->is_null()) {
    if (!c->is_string() || c->get_ref<const std::string&>().empty()) return std::nullopt;
    credential = c->get<std::string>();
  }
  auto attempted = json.find("registration_attempted");
  // Lenient, unlike the id or the sequence: a missing or non-boolean value counts as false.
  const bool wasAttempted = attempted != json.end() && attempted->is_boolean() && attempted->get<bool>();
  return OperationsIdentity{.installationId = id->get<std::string>(),
                            .firstStartedAt = startedAt->toUtc(),
                            .credential = std::move(credential),
                            .sequence = sequence,
                            .registrationAttempted = wasAttempted};
}

std::optional<OperationsIdentity> readIdentityFile(std::string_view bytes, const storage::DataProtection& protection) {
  if (bytes.size() > kIdentityFileLimit) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  std::optional<OperationsIdentity> identity = OperationsIdentity::fromJson(json);
  if (!identity || !identity->credential) return identity;
  if (!storage::DataProtection::isProtected(*identity->credential)) return identity;  // written in clear earlier
  try {
    std::string clear = protection.unprotect(*identity->credential);
    // An empty credential is refused here too, matching the rule fromJson applies to the stored
    // text.
    if (clear.empty()) return std::nullopt;
    identity->credential = std::move(clear);
  } catch (const storage::ProtectedDataError&) {
    // Sealed under another key: as good as a damaged file.
    return std::nullopt;
  }
  return identity;
}

QCoro::Task<std::shared_ptr<FileOperationsStore>> FileOperationsStore::create(std::string homeDir) {
  const std::string folder = common::joinPath(homeDir, kFolder);
  std::filesystem::create_directories(folder);
  co_return std::make_shared<FileOperationsStore>(folder,
                                                  storage::DataProtection(common::joinPath(homeDir, "protection.key")));
}

FileOperationsStore::FileOperationsStore(std::string folder, storage::DataProtection protection)
    : folder_(std::move(folder)), protection_(std::move(protection)) {}

std::string FileOperationsStore::path() const { return common::joinPath(folder_, kFile); }

QCoro::Task<std::optional<OperationsIdentity>> FileOperationsStore::read() {
  const std::string file = path();
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec == std::errc::no_such_file_or_directory || !std::filesystem::exists(status)) co_return std::nullopt;
  if (ec) throw std::system_error(ec, "stat " + file);
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) throw std::system_error(ec, "stat " + file);
  // Checked before reading, so an oversized file is not loaded; readIdentityFile repeats the test
  // on the bytes it gets.
  if (size > kIdentityFileLimit) co_return std::nullopt;
  const std::string bytes = storage::readWholeFile(file);
  co_return readIdentityFile(bytes, protection_);
}

QCoro::Task<void> FileOperationsStore::write(OperationsIdentity identity) {
  // The identity came by value, so sealing changes this copy and the caller keeps the clear
  // credential.
  if (identity.credential) identity.credential = protection_.protect(*identity.credential);
  storage::writeFileAtomically(path(), identity.toJson().dump());
  co_return;
}

}  // namespace zup::analytics
