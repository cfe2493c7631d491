#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qmz {

class XConnection;

/// What a poster holds down on the X server beyond one call (a button the
/// phone pressed for a drag, a shortcut's keys while its client reads the
/// key), and letting go of all of it when the program stops. The X server
/// keeps a synthetic press down after its client has gone: the button or
/// the keys would stay down for the user once the program has exited.
///
/// A call that presses what it leaves down, or lets go of what is held,
/// posts on the held-input connection (`pressing`), opened while the server
/// serves and closed once nothing is held: the stop's releases go on that
/// same connection, so the server reads them behind the presses whatever
/// it makes of its other clients. At the stop they are only written, never
/// waited for, and written by hand rather than through the extension
/// library, whose lookup takes a process-wide lock that a connection being
/// opened to a stopped server holds: a stopped server reads them once it
/// goes on. A server drops what a client wrote once it finds the client
/// gone, so while the server has not read them, a small process keeps the
/// connection open past the program's end (`XConnection::keepWrites`), at
/// most 10 minutes. The connection carries nothing else, so its buffer
/// never fills and that write never waits either.
/// Thread-safe.
class HeldInput {
 public:
  struct Item {
    enum class Kind { button, key };
    Kind kind = Kind::button;
    unsigned code = 0;  // the X button number or keycode
    /// A key the server repeated, whose repeat the caller turned off before
    /// its press: turned back on with its release.
    bool repeats = false;

    friend bool operator==(const Item&, const Item&) = default;
  };

  /// `displayName`: the X display, empty for $DISPLAY.
  explicit HeldInput(std::string displayName);
  ~HeldInput();
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  /// Before a call presses `items` and leaves them down, or lets go of held
  /// ones (`items` empty then): the connection it posts those events on,
  /// after what it posted elsewhere has been handled. `items` count as held
  /// from now on. Null, and nothing recorded, once `releaseAll` ran: the
  /// caller posts nothing. Throws `DesktopError` when the server cannot be
  /// reached.
  std::shared_ptr<XConnection> pressing(std::span<const Item> items);
  /// Whether `item` is held now.
  bool holds(const Item& item) const;
  /// After the releases of `items` were written: no longer held. The
  /// connection closes once nothing is (with its last user).
  void released(std::span<const Item> items);
  /// After `items` were pressed: when `releaseAll` ran meanwhile (and may
  /// have written its releases before these presses), they are released
  /// again behind them. True then.
  bool releaseIfEnded(std::span<const Item> items);

  /// For the program's stop: writes a release of every held item (the last
  /// pressed first, a key's repeat turned back on) and returns without
  /// waiting for the server or for any other thread; no press is taken any
  /// more. Once; later calls do nothing.
  void releaseAll();
  /// Whether `releaseAll` ran.
  bool ended() const;

 private:
  struct Line;  // the connection and what writing on it by hand needs

  /// The open connection, opened now unless it is.
  std::shared_ptr<Line> openLine();

  const std::string displayName_;
  mutable std::mutex mutex_;    // guards the fields below
  std::vector<Item> held_;      // pressed and not released, in press order
  std::shared_ptr<Line> line_;  // open while something is held, and after the stop
  bool ended_ = false;
};

}  // namespace qmz
