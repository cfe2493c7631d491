#include "capture/X11ScreenGrabber.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <thread>
#include <vector>

#include "capture/CursorOverlay.hpp"
#include "desktop/DesktopSpace.hpp"
#include "desktop/XConnection.hpp"

namespace qmz {
namespace {

// How many shared-memory images (one per size and depth) stay attached.
constexpr std::size_t maxSharedImages = 4;

// How long a covered window is given to repaint the parts that only appear
// once the server keeps its contents off screen.
constexpr std::chrono::milliseconds repaintSettle{100};

struct SharedImage {
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  int width = 0;
  int height = 0;
  int depth = 0;
};

/// A pixmap has no visual, so the server reports its pixels without colour
/// masks; they are those of the visual of the same depth.
void withMasks(XImage* image, const Visual* visual) {
  if (image->red_mask != 0 || image->green_mask != 0 || image->blue_mask != 0) return;
  image->red_mask = visual->red_mask;
  image->green_mask = visual->green_mask;
  image->blue_mask = visual->blue_mask;
}

bool isBgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
         image->green_mask == 0x00FF00 && image->blue_mask == 0x0000FF;
}

}  // namespace

struct X11ScreenGrabber::Impl {
  explicit Impl(const std::string& displayName) : connection(displayName) {
    display = connection.display();
    root = connection.rootWindow();
    useShm = XShmQueryExtension(display) == True;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 2;
    // Windows are redirected off screen only while they are grabbed: a
    // redirected window costs the server a copy of everything it draws.
    hasComposite = XCompositeQueryExtension(display, &eventBase, &errorBase) &&
                   XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
    hasFixes = XFixesQueryExtension(display, &fixesEventBase, &errorBase) == True;
    if (hasFixes) XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    hasDamage = XDamageQueryExtension(display, &damageEventBase, &errorBase) == True;
  }

  ~Impl() {
    if (!connection.isBroken()) {
      releaseWindows();
      watch(None);
    }
    for (SharedImage& shared : sharedImages) release(shared);
    if (plainImage) XDestroyImage(plainImage);
  }

  /// Throws connectionLost when the server went away: from then on this
  /// grabber makes no request at all.
  void requireConnection() {
    if (connection.isBroken()) throw ScreenGrabberError(ScreenGrabberError::Code::connectionLost);
  }

  /// A grab that read nothing: connectionLost when that is why, else noImage.
  [[noreturn]] void failRead() {
    damaged = true;
    requireConnection();
    throw ScreenGrabberError(ScreenGrabberError::Code::noImage);
  }

  /// Keeps `topLevel`'s contents off screen from now on; false when the
  /// server refuses. Gives a window that was covered a moment to repaint
  /// what was hidden, since the off-screen copy starts from the screen.
  bool redirect(Window topLevel) {
    if (std::find(redirected.begin(), redirected.end(), topLevel) != redirected.end()) return true;
    const bool covered = isCovered(topLevel);
    XErrorTrap trap(connection);
    XCompositeRedirectWindow(display, topLevel, CompositeRedirectAutomatic);
    if (trap.failedAfterSync()) return false;
    redirected.push_back(topLevel);
    if (covered) std::this_thread::sleep_for(repaintSettle);
    return true;
  }

  void releaseWindows() {
    if (redirected.empty()) return;
    if (connection.isBroken()) {
      redirected.clear();  // the server and its redirections are gone
      return;
    }
    XErrorTrap trap(connection);  // a window may be gone already
    for (Window window : redirected) XCompositeUnredirectWindow(display, window, CompositeRedirectAutomatic);
    trap.failedAfterSync();
    redirected.clear();
  }

  /// Whether a viewable sibling above `topLevel` overlaps it.
  bool isCovered(Window topLevel) {
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XErrorTrap trap(connection);
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return true;
    XWindowAttributes own{};
    bool covered = false;
    if (XGetWindowAttributes(display, topLevel, &own)) {
      bool above = false;  // children come bottom first
      for (unsigned i = 0; i < count && !covered; ++i) {
        if (children[i] == topLevel) {
          above = true;
          continue;
        }
        if (!above) continue;
        XWindowAttributes other{};
        if (!XGetWindowAttributes(display, children[i], &other) || other.map_state != IsViewable) continue;
        const int ownRight = own.x + own.width + 2 * own.border_width;
        const int ownBottom = own.y + own.height + 2 * own.border_width;
        const int otherRight = other.x + other.width + 2 * other.border_width;
        const int otherBottom = other.y + other.height + 2 * other.border_width;
        covered = other.x < ownRight && own.x < otherRight && other.y < ownBottom && own.y < otherBottom;
      }
    } else {
      covered = true;
    }
    if (children) XFree(children);
    trap.failedAfterSync();
    return covered;
  }

  /// Follows damage to `drawable` (None: nothing) from now on.
  void watch(Drawable drawable) {
    if (drawable == watched && (damage != None || drawable == None)) return;
    if (damage != None) {
      XErrorTrap trap(connection);  // the drawable may be gone, and its damage with it
      XDamageDestroy(display, damage);
      trap.failedAfterSync();
      damage = None;
    }
    watched = drawable;
    damaged = true;
    if (drawable == None || !hasDamage || !trackChanges) return;
    XErrorTrap trap(connection);
    const Damage created = XDamageCreate(display, drawable, XDamageReportNonEmpty);
    // A window that is minimised, moved or destroyed draws nothing: its
    // structure events say so.
    if (drawable != root) XSelectInput(display, drawable, StructureNotifyMask);
    if (!trap.failedAfterSync()) damage = created;
  }

  /// Called just before the pixels are read: damage from here on is news.
  void markRead() {
    if (damage != None) {
      XErrorTrap trap(connection);
      XDamageSubtract(display, damage, None, None);
      damaged = trap.failedAfterSync();
    }
    pointerKnown = trackChanges && queryPointer(pointerX, pointerY);
  }

  bool queryPointer(int& x, int& y) {
    Window rootReturn = 0;
    Window child = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned mask = 0;
    return XQueryPointer(display, root, &rootReturn, &child, &x, &y, &windowX, &windowY, &mask) == True;
  }

  bool changedSinceLastGrab() {
    if (!trackChanges) {
      // Only grabbers that ask follow the damage: the next grab starts it.
      trackChanges = true;
      watched = None;
      return true;
    }
    if (connection.isBroken()) return true;  // the next grab says why
    // Read every event that arrived, so none piles up on the connection.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (hasDamage && event.type == damageEventBase + XDamageNotify) {
        if (reinterpret_cast<const XDamageNotifyEvent&>(event).damage == damage) damaged = true;
      } else if (hasFixes && event.type == fixesEventBase + XFixesCursorNotify) {
        damaged = true;  // the pointer changed its shape
      } else if (event.xany.window == watched &&
                 (event.type == UnmapNotify || event.type == MapNotify || event.type == DestroyNotify ||
                  event.type == ConfigureNotify || event.type == ReparentNotify)) {
        damaged = true;
      }
    }
    if (damaged || damage == None || !pointerKnown) return true;
    int x = 0;
    int y = 0;
    if (!queryPointer(x, y)) return true;
    return x != pointerX || y != pointerY;
  }

  void release(SharedImage& shared) {
    if (!connection.isBroken()) {
      XShmDetach(display, &shared.segment);
      XSync(display, False);
    }
    XDestroyImage(shared.image);  // frees the XImage only; the data is the segment
    shmdt(shared.segment.shmaddr);
  }

  /// A TrueColor visual of `depth`, whose masks describe the pixels read
  /// from a pixmap of that depth.
  Visual* visualForDepth(int depth) {
    const int screen = DefaultScreen(display);
    if (depth == DefaultDepth(display, screen)) return DefaultVisual(display, screen);
    XVisualInfo info{};
    if (XMatchVisualInfo(display, screen, depth, TrueColor, &info)) return info.visual;
    return DefaultVisual(display, screen);
  }

  /// A shared-memory image of this size and depth, made on first use.
  SharedImage* sharedImage(Visual* visual, int depth, int width, int height) {
    for (auto it = sharedImages.begin(); it != sharedImages.end(); ++it) {
      if (it->width == width && it->height == height && it->depth == depth) {
        sharedImages.splice(sharedImages.begin(), sharedImages, it);  // most recent first
        return &sharedImages.front();
      }
    }
    // Built in place: the image keeps a pointer to its segment record, so the
    // record must never move.
    sharedImages.emplace_front();
    SharedImage& shared = sharedImages.front();
    shared.width = width;
    shared.height = height;
    shared.depth = depth;
    shared.image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shared.segment,
                                   static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!shared.image) {
      sharedImages.pop_front();
      return nullptr;
    }
    const std::size_t bytes = static_cast<std::size_t>(shared.image->bytes_per_line) * static_cast<std::size_t>(height);
    shared.segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shared.segment.shmid < 0) {
      XDestroyImage(shared.image);
      sharedImages.pop_front();
      return nullptr;
    }
    shared.segment.shmaddr = shared.image->data = static_cast<char*>(shmat(shared.segment.shmid, nullptr, 0));
    shared.segment.readOnly = False;
    bool attached = shared.segment.shmaddr != reinterpret_cast<char*>(-1);
    if (attached) {
      XErrorTrap trap(connection);
      attached = XShmAttach(display, &shared.segment) && !trap.failedAfterSync();
    }
    // Marked for removal now, so the segment goes away with the last detach
    // even if this process dies.
    shmctl(shared.segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shared.segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shared.segment.shmaddr);
      shared.image->data = nullptr;
      XDestroyImage(shared.image);
      sharedImages.pop_front();
      useShm = false;  // a remote server, or no shared memory: plain reads from now on
      return nullptr;
    }
    if (sharedImages.size() > maxSharedImages) {
      release(sharedImages.back());
      sharedImages.pop_back();
    }
    return &sharedImages.front();
  }

  /// The pixels of an area of `drawable`; null when the server refuses
  /// (area outside the drawable, drawable gone) or the format is not BGRX.
  XImage* readArea(Drawable drawable, Visual* visual, int depth, int x, int y, int width, int height) {
    if (width < 1 || height < 1) return nullptr;
    if (useShm) {
      if (SharedImage* shared = sharedImage(visual, depth, width, height)) {
        XErrorTrap trap(connection);
        const Bool read = XShmGetImage(display, drawable, shared->image, x, y, AllPlanes);
        if (!read || trap.failedAfterSync()) return nullptr;
        withMasks(shared->image, visual);
        return isBgrx(shared->image) ? shared->image : nullptr;
      }
    }
    if (plainImage) {
      XDestroyImage(plainImage);
      plainImage = nullptr;
    }
    XErrorTrap trap(connection);
    plainImage = XGetImage(display, drawable, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                           AllPlanes, ZPixmap);
    if (trap.failedAfterSync() || !plainImage) return nullptr;
    withMasks(plainImage, visual);
    return isBgrx(plainImage) ? plainImage : nullptr;
  }

  /// An area of the root window, in the screen's own format.
  XImage* readRoot(int x, int y, int width, int height) {
    return readArea(root, DefaultVisual(display, DefaultScreen(display)), DefaultDepth(display, DefaultScreen(display)),
                    x, y, width, height);
  }

  /// `image`, read at (`left`, `top`) in root pixels, as a frame with the
  /// pointer drawn as `style` asks.
  GrabbedFrame frameOf(XImage* image, int left, int top, int width, int height, const DesktopSpace& space,
                       CursorStyle style) {
    GrabbedFrame frame;
    frame.image = BgraImage{reinterpret_cast<std::uint8_t*>(image->data), width, height, image->bytes_per_line};
    frame.rect = space.fromRoot(DesktopRect{static_cast<double>(left), static_cast<double>(top),
                                            static_cast<double>(width), static_cast<double>(height)});
    drawPointer(frame, space, style);
    return frame;
  }

  /// Draws the pointer into `frame` when it lies inside `frame.rect`.
  void drawPointer(GrabbedFrame& frame, const DesktopSpace& space, CursorStyle style) {
    if (style == CursorStyle::none) return;
    int rootX = 0;
    int rootY = 0;
    XFixesCursorImage* shape = nullptr;
    if (hasFixes) {
      shape = XFixesGetCursorImage(display);
      if (!shape) return;
      rootX = shape->x;
      rootY = shape->y;
    } else {
      Window rootReturn = 0;
      Window child = 0;
      int windowX = 0;
      int windowY = 0;
      unsigned mask = 0;
      if (!XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &windowX, &windowY, &mask)) return;
    }
    const DesktopPoint point = space.fromRoot(DesktopPoint{static_cast<double>(rootX), static_cast<double>(rootY)});
    const DesktopRect& rect = frame.rect;
    const bool inside =
        point.x >= rect.x && point.x < rect.x + rect.width && point.y >= rect.y && point.y < rect.y + rect.height;
    if (inside) {
      const int x = static_cast<int>(std::floor((point.x - rect.x) * space.scale()));
      const int y = static_cast<int>(std::floor((point.y - rect.y) * space.scale()));
      if (style == CursorStyle::current && shape) {
        drawCursor(frame.image, currentCursor(*shape), x, y);
      } else {
        drawCursor(frame.image, arrowCursor(space.scale()), x, y);
      }
      frame.cursorDrawn = true;
    }
    if (shape) XFree(shape);
  }

  const CursorImage& currentCursor(const XFixesCursorImage& shape) {
    if (shape.cursor_serial != cursorSerial || cursor.pixels.empty()) {
      cursor.width = shape.width;
      cursor.height = shape.height;
      cursor.hotX = shape.xhot;
      cursor.hotY = shape.yhot;
      cursor.pixels.resize(static_cast<std::size_t>(shape.width) * shape.height);
      // Xlib hands the 32-bit pixels out as longs.
      for (std::size_t i = 0; i < cursor.pixels.size(); ++i) {
        cursor.pixels[i] = static_cast<std::uint32_t>(shape.pixels[i]);
      }
      cursorSerial = shape.cursor_serial;
    }
    return cursor;
  }

  XConnection connection;
  Display* display = nullptr;
  Window root = 0;
  bool useShm = false;        // shared-memory reads work
  bool hasComposite = false;  // windows can be kept off screen (Composite 0.2)
  bool hasFixes = false;      // the pointer's shape and position can be read
  bool hasDamage = false;     // the server reports what changed (DAMAGE)
  int fixesEventBase = 0;
  int damageEventBase = 0;
  std::vector<Window> redirected;  // top-level windows this grabber keeps off screen
  Drawable watched = None;         // what `damage` follows: the root or the grabbed window
  Damage damage = None;
  bool trackChanges = false;       // someone asks what changed: follow the damage
  bool damaged = true;             // something changed since the last read, or cannot tell
  bool pointerKnown = false;       // pointerX/Y hold the position at the last read
  int pointerX = 0;
  int pointerY = 0;
  std::list<SharedImage> sharedImages;  // most recently used first
  XImage* plainImage = nullptr;         // the last plain read
  CursorImage cursor;                   // the converted current pointer shape
  unsigned long cursorSerial = 0;       // whose shape `cursor` holds
};

X11ScreenGrabber::X11ScreenGrabber(const std::string& displayName) : impl_(std::make_unique<Impl>(displayName)) {}

X11ScreenGrabber::~X11ScreenGrabber() = default;

GrabbedFrame X11ScreenGrabber::grabDisplay(const DesktopRect& bounds, CursorStyle cursor) {
  Impl& x = *impl_;
  x.requireConnection();
  const DesktopSpace space = DesktopSpace::ofServer(x.connection);
  const DesktopRect area = space.toRoot(bounds);
  const int left = static_cast<int>(std::lround(area.x));
  const int top = static_cast<int>(std::lround(area.y));
  const int width = static_cast<int>(std::lround(area.width));
  const int height = static_cast<int>(std::lround(area.height));
  x.watch(x.root);
  x.markRead();
  XImage* image = x.readRoot(left, top, width, height);
  if (!image) x.failRead();
  return x.frameOf(image, left, top, width, height, space, cursor);
}

GrabbedFrame X11ScreenGrabber::grabWindow(std::uint32_t windowID, CursorStyle cursor) {
  Impl& x = *impl_;
  x.damaged = true;  // until this grab succeeds
  x.requireConnection();
  const Window window = windowID;
  if (window == None || window == x.root) throw ScreenGrabberError(ScreenGrabberError::Code::windowNotFound);

  // A request that failed because the server went away says so, not that
  // the window is gone.
  auto notFound = [&x] {
    x.requireConnection();
    return ScreenGrabberError(ScreenGrabberError::Code::windowNotFound);
  };
  XErrorTrap trap(x.connection);
  XWindowAttributes attributes{};
  const bool known = XGetWindowAttributes(x.display, window, &attributes) != 0;
  if (trap.failedAfterSync() || !known) throw notFound();
  // Minimised, or on another workspace: still there, only not drawn.
  if (attributes.map_state != IsViewable) throw ScreenGrabberError(ScreenGrabberError::Code::windowHidden);
  // The top-level ancestor (the window manager's frame, or the window itself).
  Window topLevel = window;
  for (;;) {
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.display, topLevel, &rootReturn, &parent, &children, &count)) {
      throw notFound();
    }
    if (children) XFree(children);
    if (parent == x.root || parent == None) break;
    topLevel = parent;
  }
  int rootX = 0;
  int rootY = 0;
  int inTopX = 0;
  int inTopY = 0;
  Window child = 0;
  XTranslateCoordinates(x.display, window, x.root, 0, 0, &rootX, &rootY, &child);
  XTranslateCoordinates(x.display, window, topLevel, 0, 0, &inTopX, &inTopY, &child);
  XWindowAttributes top{};
  XGetWindowAttributes(x.display, topLevel, &top);
  if (trap.failedAfterSync()) throw notFound();

  const int width = attributes.width;
  const int height = attributes.height;
  XImage* image = nullptr;
  if (x.hasComposite && x.redirect(topLevel)) {
    x.watch(window);
    x.markRead();
    // The frame's off-screen pixmap includes its border.
    XErrorTrap pixmapTrap(x.connection);
    const Pixmap pixmap = XCompositeNameWindowPixmap(x.display, topLevel);
    if (!pixmapTrap.failedAfterSync()) {
      image = x.readArea(pixmap, x.visualForDepth(top.depth), top.depth, inTopX + top.border_width,
                         inTopY + top.border_width, width, height);
      XFreePixmap(x.display, pixmap);
    }
  } else {
    x.watch(window);
    x.markRead();
    image = x.readRoot(rootX, rootY, width, height);
  }
  if (!image) x.failRead();

  return x.frameOf(image, rootX, rootY, width, height, DesktopSpace::ofServer(x.connection), cursor);
}

bool X11ScreenGrabber::changedSinceLastGrab() { return impl_->changedSinceLastGrab(); }

void X11ScreenGrabber::releaseWindows() {
  impl_->releaseWindows();
  impl_->damaged = true;
}

}  // namespace qmz
