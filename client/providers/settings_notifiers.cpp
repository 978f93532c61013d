/*
 * Edits the profiles, scripts and patch configuration by copying the current state, changing the
 * copy and passing it to setValue. Each notifier's onUpdate then writes its section to the global
 * config through mirrorConfig. Profiles also go through uniqueProfileLabel before they are stored.
 */
#include "client/providers/settings_notifiers.h"

#include "client/common/utils.h"
#include "client/state/global_state.h"

namespace zup::providers {

const models::Config& configOf(state::GlobalState& global) { return global.config(); }

void mirrorConfig(state::GlobalState& global, models::Config::Changes changes) {
  global.setConfig(global.config().copyWith(std::move(changes)));
}

std::optional<std::string> uniqueProfileLabel(const ProfileList& profiles, const std::optional<std::string>& label,
                                              const std::string& id) {
  std::optional<std::string> current = label;
  for (;;) {
    // An absent label is checked as if it were the id.
    const std::string candidate = current ? *current : id;
    bool taken = false;
    for (const auto& p : profiles) {
      // A profile's own label is no collision.
      if (p.id() != id && p.label() == candidate) {
        taken = true;
        break;
      }
    }
    // Returns current, not candidate, so an absent label stays absent when the id is free.
    if (!taken) return current;
    // The loop ends only if repeated calls eventually give a free label.
    current = common::utils().getOverwriteLabel(candidate);
  }
}

void Profiles::setProfile(const models::Profile& profile) {
  ProfileList copy = state();
  // The label is checked before the copy is changed or moved.
  auto labelled = profile.copyWith({.label = uniqueProfileLabel(copy, profile.label(), profile.id())});
  for (auto& p : copy) {
    if (p.id() == profile.id()) {
      p = std::move(labelled);
      setValue(std::move(copy));
      return;
    }
  }
  copy.push_back(std::move(labelled));
  setValue(std::move(copy));
}

void Profiles::deleteProfileById(const std::string& id) {
  ProfileList next;
  for (const auto& p : state()) {
    if (p.id() != id) next.push_back(p);
  }
  setValue(std::move(next));
}

void Scripts::setScript(const models::Script& script) {
  auto copy = state();
  for (auto& s : copy) {
    if (s.id() == script.id()) {
      // Replaces the whole script and keeps its position; labels are not made unique here.
      s = script;
      setValue(std::move(copy));
      return;
    }
  }
  copy.push_back(script);
  setValue(std::move(copy));
}

void Scripts::del(const std::string& id) {
  auto copy = state();
  for (auto it = copy.begin(); it != copy.end(); ++it) {
    if (it->id() == id) {
      copy.erase(it);
      // Erasing invalidates the iterator, so the loop must stop.
      break;
    }
  }
  setValue(std::move(copy));
}

bool Scripts::isExits(const std::string& label) const {
  for (const auto& s : state()) {
    if (s.label() == label) return true;
  }
  return false;
}

void PatchOrvexConfig::updateState(
    const std::function<std::optional<models::OrvexConfig>(const models::OrvexConfig&)>& fn) {
  auto next = fn(state());
  if (!next) return;
  setValue(std::move(*next));
}

}  // namespace zup::providers
