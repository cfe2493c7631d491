/*
 * Runs a small clipboard manager on a thread with its own X connection. The constructor starts
 * State::run and waits for it to report whether it owns CLIPBOARD_MANAGER, and the destructor
 * raises stopping and joins the thread. The thread answers each SAVE_TARGETS request by fetching
 * the CLIPBOARD text through a MULTIPLE conversion, then owns CLIPBOARD itself and serves that
 * text to later requests. The save count and saved text live in State under its mutex, read by the
 * const accessors, and each change is announced on the condition variable.
 */
#include "support/ClipboardManagerFixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ThreadName.hpp"

namespace qmz::testing {

// Shared by the test thread and the manager thread; the thread holds a raw pointer, which stays
// valid because the destructor joins before state_ can release it.
struct ClipboardManagerFixture::State {
  Options options;
  mutable std::mutex mutex;  // guards the three below
  std::condition_variable changed;
  bool running = false;
  int saveRequests = 0;
  std::optional<std::string> saved;
  // Read without the mutex by run's loop at least every 50 ms, so the destructor's join waits
  // about that long plus the events being handled.
  std::atomic<bool> stopping{false};
  std::thread thread;

  void run();
};

namespace {

// Reads and deletes (the True argument) the property, at most 1 << 20 32-bit units; nothing when
// the read fails or the property is absent, and an empty string when the data is not 8-bit, so a
// returned value does not prove there was text.
std::optional<std::string> takeText(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* bytes = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                         &bytes) != Success ||
      bytes == nullptr) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<char*>(bytes), format == 8 ? items : 0);
  XFree(bytes);
  return text;
}

}  // namespace

void ClipboardManagerFixture::State::run() {
  setCurrentThreadName("qmz.clipmgr");
  Display* display = XOpenDisplay(nullptr);
  // Here running stays false, so the constructor's predicate wait lasts its full 30 seconds and
  // running() then reports false.
  if (display == nullptr) {
    std::lock_guard lock(mutex);
    changed.notify_all();
    return;
  }
  // An unmapped 1x1 window that only owns selections and receives the converted properties.
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom saveTargets = XInternAtom(display, "SAVE_TARGETS", False);
  const Atom multiple = XInternAtom(display, "MULTIPLE", False);
  const Atom atomPair = XInternAtom(display, "ATOM_PAIR", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom pairsProperty = XInternAtom(display, "QMZ_MGR_PAIRS", False);
  const Atom textProperty = XInternAtom(display, "QMZ_MGR_TEXT", False);
  // running records whether the ownership took, as checked back with XGetSelectionOwner.
  XSetSelectionOwner(display, manager, window, CurrentTime);
  {
    std::lock_guard lock(mutex);
    running = XGetSelectionOwner(display, manager) == window;
  }
  changed.notify_all();

  std::optional<XSelectionRequestEvent> saving;  // the program waiting for its save
  std::optional<std::string> serving;            // the text it owns CLIPBOARD with
  while (!stopping) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionRequest) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        // Starts as a refusal (property None); only the CLIPBOARD branches below set the property,
        // so requests for other selections or targets, or made while no text is served, are
        // refused.
        XSelectionEvent reply{SelectionNotify, 0, True, display, request.requestor, request.selection,
                              request.target, None, request.time};
        if (request.selection == manager && request.target == saveTargets) {
          {
            std::lock_guard lock(mutex);
            ++saveRequests;
          }
          changed.notify_all();
          // The requester is left waiting for a SelectionNotify that this manager never sends.
          if (!options.answers) continue;
          // The text in the form a manager asks for it: MULTIPLE, one pair.
          Atom pairs[] = {utf8, textProperty};
          XChangeProperty(display, window, pairsProperty, atomPair, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(pairs), 2);
          // Asks the CLIPBOARD owner to fill textProperty on this window as UTF8_STRING, per the
          // pair above; its answer is the SelectionNotify handled below, tied to this request
          // through saving.
          XConvertSelection(display, clipboard, multiple, pairsProperty, window, CurrentTime);
          saving = request;
          continue;
        }
        // Requests naming no property are refused.
        if (request.selection == clipboard && serving && request.property != None) {
          if (request.target == targets) {
            Atom offered[] = {targets, utf8};
            XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 2);
            reply.property = request.property;
          } else if (request.target == utf8) {
            XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(serving->data()),
                            static_cast<int>(serving->size()));
            reply.property = request.property;
          }
        }
        XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      } else if (event.type == SelectionNotify && saving && event.xselection.selection == clipboard) {
        // A None property means the owner refused the conversion; text stays empty and the saver
        // is answered with property None.
        std::optional<std::string> text;
        if (event.xselection.property != None) {
          takeText(display, window, pairsProperty);  // the pairs, checked by the text being there
          text = takeText(display, window, textProperty);
        }
        // Owning CLIPBOARD lets the text outlive the program that is ending: text it saved keeps
        // being served as UTF8_STRING after it exits.
        if (text) {
          serving = text;
          XSetSelectionOwner(display, clipboard, window, CurrentTime);
          // Held to the end of the block, which covers only the assignment to saved.
          std::lock_guard lock(mutex);
          saved = text;
        }
        changed.notify_all();
        const XSelectionRequestEvent asked = saving.value();
        XSelectionEvent done{SelectionNotify, 0, True, display, asked.requestor, asked.selection,
                             asked.target, text ? asked.property : None, asked.time};
        XSendEvent(display, asked.requestor, False, 0, reinterpret_cast<XEvent*>(&done));
        saving.reset();
      } else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) {
        // Another client took CLIPBOARD, so the old text is no longer served.
        serving.reset();
      }
    }
    // Flushes queued replies before sleeping; poll wakes on X input or after 50 ms so stopping is
    // rechecked.
    XFlush(display);
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, 50);
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

ClipboardManagerFixture::ClipboardManagerFixture(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->thread = std::thread([state = state_.get()] { state->run(); });
  std::unique_lock lock(state_->mutex);
  // Waits at most 30 seconds for run's report and returns either way; running() tells whether it
  // succeeded.
  state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->running; });
}

ClipboardManagerFixture::~ClipboardManagerFixture() {
  // run ends its loop within one poll interval, then destroys its window and closes its display
  // before join returns.
  state_->stopping = true;
  state_->thread.join();
}

bool ClipboardManagerFixture::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

int ClipboardManagerFixture::saveRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->saveRequests;
}

std::optional<std::string> ClipboardManagerFixture::saved() const {
  std::lock_guard lock(state_->mutex);
  return state_->saved;
}

}  // namespace qmz::testing
