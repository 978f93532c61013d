// System-wide hot keys. The stored entries name a physical key by its USB HID usage code
// and a set of modifiers; the X11 backend grabs the matching key code on the root window.
// Without X11 a null backend logs once and registers nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QObject>

#include "client/models/config.h"

namespace zup::desktop {

class HotKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The X11 key symbol of a HID usage code (keyboard page); none for keys without one.
std::optional<std::uint32_t> keysymOfHidUsage(std::int64_t usage);

class HotKeyBackend {
 public:
  virtual ~HotKeyBackend() = default;
  // Raises HotKeyError when the key cannot be grabbed (taken by another client, no key
  // code, an unsupported modifier such as fn).
  virtual void registerHotKey(const std::string& id, std::int64_t usage, const models::KeyboardModifiers& modifiers) = 0;
  virtual void unregisterAll() = 0;
  // Called with the id of a pressed hot key.
  std::function<void(const std::string& id)> pressed;
};

// The X11 backend when the application runs on xcb, else the null one.
std::unique_ptr<HotKeyBackend> makeHotKeyBackend();

class HotKeyManager {
 public:
  using Action = std::function<void(enums::HotAction)>;
  HotKeyManager(std::unique_ptr<HotKeyBackend> backend, Action action);

  // A list that differs element-wise from the last one replaces every registration: all are
  // dropped, then each entry with a key and at least one modifier is registered. The first
  // failure ends the round (the ones already registered stay) and is raised.
  void update(const std::vector<models::HotKeyAction>& list);
  HotKeyBackend& backend() { return *backend_; }

 private:
  std::unique_ptr<HotKeyBackend> backend_;
  Action action_;
  std::optional<std::vector<models::HotKeyAction>> last_;
  std::vector<std::pair<std::string, enums::HotAction>> registered_;
};

}  // namespace zup::desktop
