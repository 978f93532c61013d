/*
 * Keeps a JSON object in memory and mirrors it to one file. Lookups are answered from memory,
 * while each change is made on a copy and passed to commit, which writes the file before it
 * replaces the copy in memory. The prefix is added to keys on the way in and taken off on the way
 * out: "a" is stored as "zupdata.a".
 */
#include "client/storage/preferences_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "client/common/json_read.h"
#include "client/storage/atomic_file.h"

namespace zup::storage {

using common::Json;

namespace {

std::string Prefixed(std::string_view key) {
  std::string out(kPreferencesPrefix);
  out += key;
  return out;
}

}  // namespace

PreferencesFile PreferencesFile::open(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return PreferencesFile(std::move(path), Json::object());
    throw std::system_error(errno, std::generic_category(), "stat " + path);
  }
  std::string text = readWholeFile(path);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return PreferencesFile(std::move(path), Json::object());
  Json data = common::json::Parse(text);
  if (!data.is_object()) data = Json::object();
  return PreferencesFile(std::move(path), std::move(data));
}

// The pointer leads into the store's own data, so it must not be kept across a change.
const Json* PreferencesFile::get(std::string_view key) const {
  auto it = data_.find(Prefixed(key));
  return it == data_.end() ? nullptr : &*it;
}

std::vector<std::pair<std::string, Json>> PreferencesFile::entries() const {
  std::vector<std::pair<std::string, Json>> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) {
    if (it.key().starts_with(kPreferencesPrefix)) out.emplace_back(it.key().substr(kPreferencesPrefix.size()), it.value());
  }
  return out;
}

void PreferencesFile::set(std::string_view key, Json value) {
  Json next = data_;
  next[Prefixed(key)] = std::move(value);
  commit(std::move(next));
}

void PreferencesFile::remove(std::string_view key) {
  // Removing an absent key returns here and writes nothing.
  if (get(key) == nullptr) return;
  Json next = data_;
  next.erase(Prefixed(key));
  commit(std::move(next));
}

void PreferencesFile::clear() {
  Json next = Json::object();
  for (auto it = data_.begin(); it != data_.end(); ++it) {
    if (!it.key().starts_with(kPreferencesPrefix)) next[it.key()] = it.value();
  }
  commit(std::move(next));
}

void PreferencesFile::commit(Json next) {
  // The write must come first: if it throws, the assignment is skipped and memory still matches
  // the file.
  writeFileAtomically(path_, next.dump());
  data_ = std::move(next);
}

}  // namespace zup::storage
