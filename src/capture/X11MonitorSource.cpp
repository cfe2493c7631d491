/*
 * Reads the X server's monitor layout from RandR 1.5 monitors: bounds, primary, built-in, active
 * and a product name taken from EDID, plus whether DPMS has blanked the screen. layout()
 * serialises callers under a mutex on one connection that is opened on first use. It calls read()
 * up to three times and keeps the last complete result. read() walks the monitors, their outputs
 * and CRTCs inside one error trap and returns nothing if any request failed. It falls back to
 * wholeScreen(), the root window as a single monitor, when RandR is older than 1.5 or no monitor
 * is listed.
 */
#include "capture/X11MonitorSource.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>

#include <optional>
#include <set>
#include <vector>

#include "capture/EdidName.hpp"
#include "desktop/DesktopSpace.hpp"
#include "desktop/XConnection.hpp"

namespace qmz {
namespace {

// Asks for 256 32-bit units (1024 bytes) of the output's EDID property without deleting it. The
// result is empty when the request fails, the property is absent or its format is not 8-bit.
std::vector<std::uint8_t> outputEdid(Display* display, RROutput output, Atom edidAtom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<std::uint8_t> edid;
  if (XRRGetOutputProperty(display, output, edidAtom, 0, 256, False, False, AnyPropertyType, &type, &format, &count,
                           &remaining, &data) == Success &&
      data && format == 8) {
    edid.assign(data, data + count);
  }
  if (data) XFree(data);
  return edid;
}

// True only when the server has DPMS, is DPMS-capable, has DPMS enabled and reports a level other
// than on. Any query that fails counts as not blanked.
bool screenBlanked(Display* display) {
  int event = 0;
  int error = 0;
  if (!DPMSQueryExtension(display, &event, &error) || !DPMSCapable(display)) return false;
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  if (!DPMSInfo(display, &level, &enabled)) return false;
  return enabled && level != DPMSModeOn;
}

}  // namespace

// rfind with start position 0 can only match at the front, so "eDP-1" and "LVDS1" are built in
// while "HDMI-eDP" is not.
bool isBuiltInOutputName(const std::string& outputName) {
  for (const char* prefix : {"eDP", "LVDS", "DSI"}) {
    if (outputName.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

X11MonitorSource::X11MonitorSource(std::string displayName) : displayName_(std::move(displayName)) {}

X11MonitorSource::~X11MonitorSource() = default;

MonitorLayout X11MonitorSource::layout() {
  std::lock_guard lock(mutex_);
  try {
    // Callers take turns on this connection from several threads: one whose
    // server went away during another thread's turn must not be touched
    // again (the call would wait for ever), only abandoned.
    if (connection_ && connection_->isBroken()) connection_.reset();
    // A DesktopError thrown while opening or using the connection lands in the catch below. The
    // caller then gets an empty layout, and the next call opens a fresh connection.
    if (!connection_) connection_ = std::make_unique<XConnection>(displayName_);
    // A monitor or output that goes away between two requests of one read
    // fails that read; the next one sees the settled layout. After repeated
    // failures the last good layout stands rather than "no displays".
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (std::optional<MonitorLayout> layout = read(*connection_)) {
        lastLayout_ = *layout;
        return *layout;
      }
      // A failed read on a broken connection is not retried. Dropping it here makes the next call
      // reconnect instead of waiting on a dead server.
      if (connection_->isBroken()) {
        connection_.reset();
        return {};
      }
    }
    return lastLayout_;
  } catch (const DesktopError&) {
    connection_.reset();
    return {};
  }
}

std::optional<MonitorLayout> X11MonitorSource::read(XConnection& connection) {
  Display* display = connection.display();
  const Window root = connection.rootWindow();
  MonitorLayout layout;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  // A 1.x server below 1.5 has no monitor list. For example, 1.4 takes the whole-screen path,
  // while 1.5 and 1.6 go on.
  if (!XRRQueryExtension(display, &event, &error) || !XRRQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 5)) {
    return wholeScreen(connection);
  }
  // Errors from every request between here and failedAfterSync are collected by this trap. A
  // monitor vanishing mid-read therefore fails the whole read rather than yielding a partial
  // layout.
  XErrorTrap trap(connection);
  const DesktopSpace space = DesktopSpace::ofServer(connection);

  std::set<Atom> activeNames;
  int activeCount = 0;
  // Only monitors the server reports as active go into this set. Their name atoms are matched
  // against the full list fetched below.
  if (XRRMonitorInfo* active = XRRGetMonitors(display, root, True, &activeCount)) {
    for (int i = 0; i < activeCount; ++i) activeNames.insert(active[i].name);
    XRRFreeMonitors(active);
  }
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  const Atom edidAtom = static_cast<Atom>(connection.atom(RR_PROPERTY_RANDR_EDID));

  int count = 0;
  // The full list, inactive monitors included; each one becomes a record.
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, False, &count);
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& info = monitors[i];
    MonitorRecord record;
    record.id = static_cast<std::uint32_t>(info.name);
    record.bounds = space.fromRoot(DesktopRect{static_cast<double>(info.x), static_cast<double>(info.y),
                                               static_cast<double>(info.width), static_cast<double>(info.height)});
    record.isPrimary = info.primary != 0;
    bool lit = info.noutput == 0;  // a monitor drawn by hand over part of the screen
    // Every output is queried. Any built-in name marks the record built in, and any output whose
    // CRTC has a mode marks it lit.
    for (int o = 0; o < info.noutput && resources; ++o) {
      XRROutputInfo* output = XRRGetOutputInfo(display, resources, info.outputs[o]);
      if (!output) continue;
      const std::string outputName(output->name, static_cast<std::size_t>(output->nameLen));
      if (isBuiltInOutputName(outputName)) record.isBuiltIn = true;
      if (output->crtc != None) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
          if (crtc->mode != None) lit = true;
          XRRFreeCrtcInfo(crtc);
        }
      }
      // The first output whose EDID gives a non-empty name supplies the product name; later
      // outputs are not read for it.
      if (record.productName.empty()) record.productName = edidMonitorName(outputEdid(display, info.outputs[o], edidAtom));
      XRRFreeOutputInfo(output);
    }
    // Both conditions are needed. A monitor listed active whose only output has no CRTC mode stays
    // inactive, while an output-less monitor counts as lit.
    record.isActive = lit && activeNames.count(info.name) > 0;
    layout.monitors.push_back(std::move(record));
  }
  if (monitors) XRRFreeMonitors(monitors);
  if (resources) XRRFreeScreenResources(resources);
  // With every output switched off, the root window stands in as the one monitor; the DPMS state
  // below is still recorded.
  if (count == 0) layout.monitors = wholeScreen(connection).monitors;
  layout.screenAsleep = screenBlanked(display);
  // The sync happens here, so an error from any request above, even one whose call returned data,
  // discards this read.
  if (trap.failedAfterSync()) return std::nullopt;
  return layout;
}

MonitorLayout X11MonitorSource::wholeScreen(XConnection& connection) {
  // The root's size as the server has it now: Xlib's copy changes only for
  // a connection that follows RandR's screen events, which this one does not.
  Window rootReturn = None;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  MonitorLayout layout;
  if (!XGetGeometry(connection.display(), connection.rootWindow(), &rootReturn, &x, &y, &width, &height, &border,
                    &depth)) {
    // A failed geometry query yields an empty layout, not a guessed size.
    return layout;
  }
  MonitorRecord record;
  // Bounds stay in root pixels here, without the DesktopSpace conversion that read() applies.
  record.id = static_cast<std::uint32_t>(connection.rootWindow());
  record.bounds = DesktopRect{0, 0, static_cast<double>(width), static_cast<double>(height)};
  record.isPrimary = true;
  record.isActive = true;
  layout.monitors.push_back(std::move(record));
  return layout;
}

}  // namespace qmz
