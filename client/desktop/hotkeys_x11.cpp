// The X11 hot-key backend: a passive grab of the key code on the root window for the
// modifiers, repeated with NumLock and CapsLock added so the keys work whatever the lock
// state, and a native event filter that turns the grabbed presses into ids.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "client/desktop/hotkeys.h"

namespace zup::desktop {

namespace detail {
std::unique_ptr<HotKeyBackend> makeNullHotKeyBackend();
}

namespace {

// NumLock is taken to sit on Mod2, its usual place on X11; lockVariants adds this bit to the grabs
// and nativeEventFilter leaves it out of the comparison.
constexpr std::uint16_t kNumLockMask = XCB_MOD_MASK_2;
// The core X error a key grab gets when another client already holds the same key and modifiers.
constexpr std::uint16_t kX11BadAccess = 10;

class X11HotKeyBackend : public HotKeyBackend, public QAbstractNativeEventFilter {
 public:
  explicit X11HotKeyBackend(xcb_connection_t* connection)
      : connection_(connection),
        root_(xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root),
        symbols_(xcb_key_symbols_alloc(connection)) {
    qGuiApp->installNativeEventFilter(this);
  }

  // The filter goes first, so no event can reach the object while its grabs are being undone; the
  // symbol table is freed last.
  ~X11HotKeyBackend() override {
    if (qGuiApp != nullptr) qGuiApp->removeNativeEventFilter(this);
    unregisterAll();
    xcb_key_symbols_free(symbols_);
  }

  // Goes from HID usage to key symbol to key code, then grabs the code once per lock variant.
  // Every check that can throw on bad input comes before the first grab, and the id is stored only
  // after all grabs succeed. Control with shift gives mask 0x05, which is grabbed as 0x05, 0x15,
  // 0x07 and 0x17.
  void registerHotKey(const std::string& id, std::int64_t usage, const models::KeyboardModifiers& modifiers) override {
    std::uint16_t mask = 0;
    for (enums::KeyboardModifier m : modifiers) {
      switch (m) {
        case enums::KeyboardModifier::alt: mask |= XCB_MOD_MASK_1; break;
        case enums::KeyboardModifier::capsLock: mask |= XCB_MOD_MASK_LOCK; break;
        case enums::KeyboardModifier::control: mask |= XCB_MOD_MASK_CONTROL; break;
        case enums::KeyboardModifier::radu: mask |= XCB_MOD_MASK_4; break;
        case enums::KeyboardModifier::shift: mask |= XCB_MOD_MASK_SHIFT; break;
        case enums::KeyboardModifier::fn: throw HotKeyError("the fn modifier is not supported");
      }
    }
    const auto keysym = keysymOfHidUsage(usage);
    if (!keysym) throw HotKeyError("no key symbol for HID usage " + std::to_string(usage));
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, *keysym);
    // The list ends with XCB_NO_SYMBOL, so that value in first place means no key yields the
    // symbol. The caller owns the list and must free it on both paths.
    if (codes == nullptr || codes[0] == XCB_NO_SYMBOL) {
      std::free(codes);
      throw HotKeyError("no key code for HID usage " + std::to_string(usage));
    }
    // Only the first key code is grabbed, so a second key with the same symbol does not trigger
    // the hot key.
    const xcb_keycode_t code = codes[0];
    std::free(codes);

    Grab grab{.code = code, .mask = mask};
    std::vector<std::uint16_t> done;
    for (std::uint16_t extra : lockVariants(mask)) {
      xcb_void_cookie_t cookie = xcb_grab_key_checked(connection_, 1, root_, mask | extra, code, XCB_GRAB_MODE_ASYNC,
                                                      XCB_GRAB_MODE_ASYNC);
      // Waits for the server's verdict on this one grab, so a conflict surfaces here as an
      // exception rather than later as a stray error event.
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        const bool taken = error->error_code == kX11BadAccess;
        std::free(error);
        // All variants or none: the grabs already made are released, or the key would stay
        // captured with no entry in grabs_ to undo it.
        for (std::uint16_t d : done) xcb_ungrab_key(connection_, code, root_, mask | d);
        xcb_flush(connection_);
        throw HotKeyError(taken ? "the hot key is taken by another program" : "the hot key could not be grabbed");
      }
      done.push_back(extra);
    }
    xcb_flush(connection_);
    grabs_[id] = grab;
  }

  void unregisterAll() override {
    for (const auto& [id, grab] : grabs_) {
      // The variants are computed again from the stored mask, so lockVariants must give the same
      // list here as it did when grabbing.
      for (std::uint16_t extra : lockVariants(grab.mask)) xcb_ungrab_key(connection_, grab.code, root_, grab.mask | extra);
    }
    grabs_.clear();
    xcb_flush(connection_);
  }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client, so it is masked off before the type is
    // compared.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    for (const auto& [id, grab] : grabs_) {
      // Keeps the modifiers a hot key can name and drops NumLock and the mouse button bits. With
      // grab mask 0x05 and both locks on, 0x17 becomes 0x07 here and 0x05 once CapsLock is
      // cleared, which matches.
      std::uint16_t state = press->state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                                            XCB_MOD_MASK_4 | XCB_MOD_MASK_LOCK);
      if ((grab.mask & XCB_MOD_MASK_LOCK) == 0) state &= ~XCB_MOD_MASK_LOCK;
      if (press->detail == grab.code && state == grab.mask) {
        if (pressed) pressed(id);
        return true;
      }
    }
    return false;
  }

 private:
  struct Grab {
    xcb_keycode_t code;
    std::uint16_t mask;
  };

  static std::vector<std::uint16_t> lockVariants(std::uint16_t mask) {
    // A hot key that names CapsLock needs it on, so only NumLock may vary.
    if (mask & XCB_MOD_MASK_LOCK) return {0, kNumLockMask};
    return {0, kNumLockMask, XCB_MOD_MASK_LOCK, static_cast<std::uint16_t>(kNumLockMask | XCB_MOD_MASK_LOCK)};
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  xcb_key_symbols_t* symbols_;
  std::map<std::string, Grab> grabs_;
};

}  // namespace

// Any missing step (no application, another platform, no connection) ends in the null backend, so
// the caller always has an object to work with.
std::unique_ptr<HotKeyBackend> makeHotKeyBackend() {
  if (qGuiApp != nullptr && QGuiApplication::platformName() == "xcb") {
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
      if (xcb_connection_t* connection = x11->connection()) return std::make_unique<X11HotKeyBackend>(connection);
    }
  }
  return detail::makeNullHotKeyBackend();
}

}  // namespace zup::desktop
