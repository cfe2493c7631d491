#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// Xlib's connection type, named here without pulling in the X11 headers.
struct _XDisplay;

namespace qmz {

class XConnection;

/// What a poster holds down on the X server beyond one call (a button the
/// phone pressed for a drag, a shortcut's keys while its client reads the
/// key), and letting go of all of it when the program stops. The X server
/// keeps a synthetic press down after its client has gone: the button or
/// the keys would stay down for the user once the program has exited.
///
/// The release goes on a connection of its own, opened with the press while
/// the server serves and closed once nothing is held: at the stop it only
/// writes, never waits for an answer, so even a stopped server (which no new
/// connection could reach) reads the releases once it goes on, the
/// connection being cut or not. Thread-safe.
class HeldInput {
 public:
  struct Item {
    enum class Kind { button, key };
    Kind kind = Kind::button;
    unsigned code = 0;  // the X button number or keycode

    friend bool operator==(const Item&, const Item&) = default;
  };

  /// `displayName`: the X display, empty for $DISPLAY.
  explicit HeldInput(std::string displayName);
  ~HeldInput();
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  /// Before a call posts input that leaves `items` pressed: they count as
  /// held from now on. False, and nothing recorded, once `releaseAll` ran:
  /// the caller posts nothing.
  [[nodiscard]] bool pressing(std::span<const Item> items);
  /// After the releases of `items` were written: no longer held. The
  /// release connection closes once nothing is.
  void released(std::span<const Item> items);
  /// After `items` were pressed on `display`: when `releaseAll` ran
  /// meanwhile (and may have written its releases before these presses),
  /// they are released there at once, behind their presses. True then.
  bool releaseIfEnded(_XDisplay* display, std::span<const Item> items);

  /// For the program's stop: writes a release of every held item (the last
  /// pressed first) and returns without waiting for the server; no press
  /// is taken any more. Once; later calls do nothing.
  void releaseAll();
  /// Whether `releaseAll` ran.
  bool ended() const;

 private:
  /// Opens the release connection unless it is open; a server that cannot
  /// be reached leaves it closed (the release then opens one at the stop).
  void openReleaseConnection();

  const std::string displayName_;
  mutable std::mutex mutex_;                 // guards the fields below
  std::vector<Item> held_;                   // pressed and not released, in press order
  std::unique_ptr<XConnection> connection_;  // where the release goes while something is held
  bool ended_ = false;
};

}  // namespace qmz
