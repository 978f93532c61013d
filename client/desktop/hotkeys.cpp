/*
 * Maps HID key usages to X11 keysyms and keeps a backend's registrations in step with a list of
 * hot keys. Each registration gets a generated id; the backend reports a press by that id, and the
 * manager finds the action that belongs to it.
 */
#include "client/desktop/hotkeys.h"

#include <exception>

#include <QUuid>

#include "client/common/common_print.h"

namespace zup::desktop {

namespace {

// Keysyms (X11 keysymdef) of the HID keyboard page's usages 0x04..0x65 and the keypad.
struct HidKeysym {
  std::int64_t usage;
  std::uint32_t keysym;
};
constexpr HidKeysym kHidKeysyms[] = {
    {0x28, 0xff0d}, {0x29, 0xff1b}, {0x2a, 0xff08}, {0x2b, 0xff09}, {0x2c, 0x0020}, {0x2d, 0x002d},
    {0x2e, 0x003d}, {0x2f, 0x005b}, {0x30, 0x005d}, {0x31, 0x005c}, {0x33, 0x003b}, {0x34, 0x0027},
    {0x35, 0x0060}, {0x36, 0x002c}, {0x37, 0x002e}, {0x38, 0x002f}, {0x46, 0xff61}, {0x47, 0xff14},
    {0x48, 0xff13}, {0x49, 0xff63}, {0x4a, 0xff50}, {0x4b, 0xff55}, {0x4c, 0xffff}, {0x4d, 0xff57},
    {0x4e, 0xff56}, {0x4f, 0xff53}, {0x50, 0xff51}, {0x51, 0xff54}, {0x52, 0xff52}, {0x54, 0xffaf},
    {0x55, 0xffaa}, {0x56, 0xffad}, {0x57, 0xffab}, {0x58, 0xff8d}, {0x62, 0xffb0}, {0x63, 0xffae},
    {0x65, 0xff67},
};

// Returns normally instead of raising HotKeyError, so an update succeeds without a usable backend.
// The flag limits the warning to one per backend, however many entries are tried.
class NullHotKeyBackend : public HotKeyBackend {
 public:
  void registerHotKey(const std::string&, std::int64_t, const models::KeyboardModifiers&) override {
    if (logged_) return;
    logged_ = true;
    common::commonPrint().log("system-wide hot keys need an X11 session; none registered", enums::LogLevel::warning);
  }
  void unregisterAll() override {}

 private:
  bool logged_ = false;
};

}  // namespace

// Contiguous runs are computed and the rest is looked up: 0x06 gives 'a' + 2 = 'c', and 0x3c gives
// 0xffbe + 2 = 0xffc0, F3. Zero stands apart because its usage follows that of 9. A usage in
// neither, such as 0x32, gives none.
std::optional<std::uint32_t> keysymOfHidUsage(std::int64_t usage) {
  if (usage >= 0x04 && usage <= 0x1d) return static_cast<std::uint32_t>('a' + (usage - 0x04));
  if (usage >= 0x1e && usage <= 0x26) return static_cast<std::uint32_t>('1' + (usage - 0x1e));
  if (usage == 0x27) return static_cast<std::uint32_t>('0');
  if (usage >= 0x3a && usage <= 0x45) return static_cast<std::uint32_t>(0xffbe + (usage - 0x3a));  // F1..F12
  if (usage >= 0x68 && usage <= 0x73) return static_cast<std::uint32_t>(0xffca + (usage - 0x68));  // F13..F24
  if (usage >= 0x59 && usage <= 0x61) return static_cast<std::uint32_t>(0xffb1 + (usage - 0x59));  // keypad 1..9
  for (const HidKeysym& k : kHidKeysyms) {
    if (k.usage == usage) return k.keysym;
  }
  return std::nullopt;
}

namespace detail {
std::unique_ptr<HotKeyBackend> makeNullHotKeyBackend() { return std::make_unique<NullHotKeyBackend>(); }
}  // namespace detail

HotKeyManager::HotKeyManager(std::unique_ptr<HotKeyBackend> backend, Action action)
    : backend_(std::move(backend)), action_(std::move(action)) {
  backend_->pressed = [this](const std::string& id) {
    for (const auto& [known, hotAction] : registered_) {
      if (known == id && action_) {
        action_(hotAction);
        // Leaves the loop at once, so an action that calls update and rebuilds registered_ does
        // not disturb the iteration. An unknown id is ignored.
        return;
      }
    }
  };
}

void HotKeyManager::update(const std::vector<models::HotKeyAction>& list) {
  if (last_ && *last_ == list) return;
  // Stored before registering, so the same list passed again after a failure returns early and is
  // not retried; a changed list is.
  last_ = list;
  backend_->unregisterAll();
  registered_.clear();
  // Every entry is tried, as the registrations of one round run together; the first
  // failure is raised once the others are in place.
  std::exception_ptr failure;
  for (const models::HotKeyAction& entry : list) {
    if (!entry.key() || entry.modifiers().empty()) continue;
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    try {
      backend_->registerHotKey(id, *entry.key(), entry.modifiers());
      // Reached only when registerHotKey did not raise, so a failed entry leaves no id behind.
      registered_.emplace_back(id, entry.action());
    } catch (const HotKeyError&) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zup::desktop
