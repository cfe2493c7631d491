#include "desktop/X11Clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <vector>
#include <thread>
#include <utility>

#include "base/ThreadName.hpp"
#include "desktop/X11SelectionData.hpp"
#include "desktop/XConnection.hpp"

namespace qmz {

namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

/// The thread that owns the selection and talks to other clients. Everything
/// below `mutex_` is touched only on that thread.
class X11Clipboard::Owner {
 public:
  explicit Owner(const Options& options) : options_(options) {
    int fds[2];
    if (::pipe(fds) != 0) throw DesktopError("pipe failed");
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] { run(started); });
    try {
      ready.get();
    } catch (...) {
      thread_.join();
      ::close(wakeRead_);
      ::close(wakeWrite_);
      throw;
    }
  }

  ~Owner() {
    post([this] { handOverOrStop(); });
    thread_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  /// Runs `task` on the owner thread and waits for its answer.
  template <typename T>
  T call(std::function<void(std::function<void(T)>)> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    post([task = std::move(task), promise] { task([promise](T value) { promise->set_value(std::move(value)); }); });
    return answer.get();
  }

  std::optional<std::string> readText(Selection which) {
    return call<std::optional<std::string>>([this, which](std::function<void(std::optional<std::string>)> done) {
      Held& held = held_[index(which)];
      if (held.owning || lost_) {
        done(held.text);
        return;
      }
      reads_.push_back(Read{std::move(done), SteadyClock::now() + options_.readTimeout, held.atom, utf8_, {}, false});
      if (reads_.size() == 1) requestConversion();
    });
  }

  bool writeText(Selection which, const std::string& text) {
    return call<bool>([this, which, &text](std::function<void(bool)> done) {
      if (lost_) {
        done(false);
        return;
      }
      Display* display = connection_->display();
      Held& held = held_[index(which)];
      held.text = text;
      XSetSelectionOwner(display, held.atom, window_, CurrentTime);
      held.owning = XGetSelectionOwner(display, held.atom) == window_;
      if (!held.owning) held.text.reset();
      done(held.owning);
    });
  }

  void clear(Selection which) {
    call<bool>([this, which](std::function<void(bool)> done) {
      if (lost_) {
        done(true);
        return;
      }
      Held& held = held_[index(which)];
      if (held.owning) XSetSelectionOwner(connection_->display(), held.atom, None, CurrentTime);
      held.owning = false;
      held.text.reset();
      // Transfers already under way carry their own copy and finish: the
      // text was asked for while it was ours (a paste's restoration empties
      // the clipboard while a large paste may still be travelling).
      XFlush(connection_->display());
      done(true);
    });
  }

  ClipboardClient focusedClient() {
    return call<ClipboardClient>([this](std::function<void(ClipboardClient)> done) {
      if (lost_) {
        done(0);
        return;
      }
      lastFocused_ = focusedWindow(*connection_);
      done(clientOf(lastFocused_));
    });
  }

  void withholdFrom(ClipboardClient client, bool withhold) {
    call<bool>([this, client, withhold](std::function<void(bool)> done) {
      if (!withhold) {
        withheld_.erase(client);
      } else if (!lost_) {
        withheld_.try_emplace(client);
        if (clientOf(lastFocused_) == client) watch(client, lastFocused_);
      }
      done(true);
    });
  }

  std::uint64_t textsServedTo(ClipboardClient client) {
    return call<std::uint64_t>([this, client](std::function<void(std::uint64_t)> done) {
      // Requests already at the server are answered (and counted) first.
      if (!lost_) {
        XSync(connection_->display(), False);
        takeEvents();
      }
      std::lock_guard lock(servedMutex_);
      auto it = servedTo_.find(client);
      done(it != servedTo_.end() ? it->second : 0);
    });
  }

 private:
  /// One selection as this host holds it.
  struct Held {
    Atom atom = 0;
    bool owning = false;              // we are the selection's owner
    std::optional<std::string> text;  // what we serve while owning
  };
  struct Read {
    std::function<void(std::optional<std::string>)> done;
    SteadyClock::time_point deadline;
    Atom selection;
    unsigned long target;  // UTF8_STRING, then STRING
    std::string incrBuffer;
    bool incr = false;
  };
  /// An incremental transfer to one requestor.
  struct Outgoing {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    std::size_t offset = 0;
    SteadyClock::time_point lastActivity;
  };

  static std::size_t index(Selection which) { return which == Selection::clipboard ? 0 : 1; }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    char byte = 1;
    (void)!::write(wakeWrite_, &byte, 1);
  }

  /// The client that made `window`: the X server gives each client a block
  /// of numbers of its own for the windows it creates.
  ClipboardClient clientOf(Window window) const { return window != None ? window & ~resourceMask_ : 0; }

  void takeEvents() {
    Display* display = connection_->display();
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
  }

  /// At the end, a clipboard text this host holds outlives it with the
  /// desktop's clipboard manager, when one runs: the manager is asked to
  /// save it and takes it while this thread still serves it, for a bounded
  /// time (a manager that never answers cannot hold the end). PRIMARY goes
  /// with its owner, as it does for every program.
  void handOverOrStop() {
    const Held& clipboard = held_[0];
    if (lost_ || !clipboard.owning || !clipboard.text || options_.handOverLimit.count() <= 0) {
      stopping_ = true;
      return;
    }
    Display* display = connection_->display();
    if (XGetSelectionOwner(display, manager_) == None) {
      stopping_ = true;
      return;
    }
    Atom saved[] = {utf8_, XA_STRING};
    XChangeProperty(display, window_, handOverProperty_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(saved), 2);
    XConvertSelection(display, manager_, saveTargets_, handOverProperty_, window_, CurrentTime);
    XFlush(display);
    handOverUntil_ = SteadyClock::now() + options_.handOverLimit;
  }

  void run(std::promise<void>& started) {
    setCurrentThreadName("qmz.clipboard");
    try {
      connection_ = std::make_unique<XConnection>(options_.displayName);
    } catch (...) {
      started.set_exception(std::current_exception());
      return;
    }
    Display* display = connection_->display();
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(display, connection_->rootWindow(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    held_[0].atom = connection_->atom("CLIPBOARD");
    held_[1].atom = XA_PRIMARY;
    utf8_ = connection_->atom("UTF8_STRING");
    targets_ = connection_->atom("TARGETS");
    incr_ = connection_->atom("INCR");
    property_ = connection_->atom("QMZ_CLIPBOARD_READ");
    multiple_ = connection_->atom("MULTIPLE");
    atomPair_ = connection_->atom("ATOM_PAIR");
    manager_ = connection_->atom("CLIPBOARD_MANAGER");
    saveTargets_ = connection_->atom("SAVE_TARGETS");
    handOverProperty_ = connection_->atom("QMZ_CLIPBOARD_SAVE");
    // The mask of a client's numbers is the same for every client of a server.
    resourceMask_ = reinterpret_cast<_XPrivDisplay>(display)->private4;
    XSync(display, False);
    started.set_value();

    while (!stopping_) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      if (!lost_ && connection_->isBroken()) abandonConnection();
      for (auto& task : tasks) task();
      if (stopping_) break;
      if (!lost_ && connection_->isBroken()) abandonConnection();
      if (!lost_) {
        takeEvents();
        expire();
        XFlush(display);
      }
      if (handOverUntil_ && (lost_ || SteadyClock::now() >= *handOverUntil_)) stopping_ = true;
      if (stopping_) break;
      // Without a server only the wake pipe is watched: the dead socket
      // would report itself ready for ever.
      pollfd fds[2] = {{lost_ ? -1 : ConnectionNumber(display), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      ::poll(fds, 2, 50);
      if (fds[1].revents & POLLIN) {
        char drain[64];
        (void)!::read(wakeRead_, drain, sizeof drain);
      }
    }
    for (auto& read : reads_) read.done(std::nullopt);
    if (!lost_ && !connection_->isBroken()) XDestroyWindow(display, window_);
    connection_.reset();
  }

  /// The server went away: nothing more is asked of it. Reads under way
  /// fail, and every later read, write or clear answers at once as failed.
  void abandonConnection() {
    lost_ = true;
    for (Held& held : held_) {
      held.owning = false;
      held.text.reset();
    }
    outgoing_.clear();
    for (auto& read : reads_) read.done(std::nullopt);
    reads_.clear();
  }

 public:
  /// True once the owner's server went away; it serves nothing more.
  bool isLost() const { return lost_; }
  bool awaitTextServedTo(ClipboardClient client, std::uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(servedMutex_);
    const auto served = [&] {
      auto it = servedTo_.find(client);
      return it != servedTo_.end() && it->second > count;
    };
    return servedChanged_.wait_for(lock, limit, [&] { return served() || lost_; }) && served();
  }

 private:

  void requestConversion() {
    XConvertSelection(connection_->display(), reads_.front().selection, reads_.front().target, property_, window_, CurrentTime);
  }

  void finishRead(std::optional<std::string> text) {
    Read read = std::move(reads_.front());
    reads_.pop_front();
    read.done(std::move(text));
    if (!reads_.empty()) requestConversion();
  }

  /// Reads and deletes our transfer property; nothing when it is unusable.
  std::optional<std::pair<Atom, std::string>> takeProperty() {
    Display* display = connection_->display();
    std::string data;
    Atom type = None;
    long offset = 0;
    for (;;) {
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* bytes = nullptr;
      if (XGetWindowProperty(display, window_, property_, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                             &items, &after, &bytes) != Success) {
        return std::nullopt;
      }
      if (bytes != nullptr) {
        if (format == 8) data.append(reinterpret_cast<char*>(bytes), items);
        XFree(bytes);
      }
      offset += static_cast<long>((items * static_cast<unsigned long>(format)) / 32);
      if (after == 0 || items == 0) break;
    }
    XDeleteProperty(display, window_, property_);
    return std::make_pair(type, std::move(data));
  }

  std::string decoded(Atom target, std::string data) const {
    return target == XA_STRING ? latin1ToUtf8(data) : data;
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case SelectionNotify: {
        // The clipboard manager saved the text (or refused): the end may go on.
        if (event.xselection.selection == manager_ && handOverUntil_) {
          stopping_ = true;
          break;
        }
        if (reads_.empty() || event.xselection.selection != reads_.front().selection) break;
        Read& read = reads_.front();
        if (event.xselection.property == None) {
          if (read.target == utf8_) {
            read.target = XA_STRING;  // an owner without UTF-8: try Latin-1
            requestConversion();
          } else {
            finishRead(std::nullopt);
          }
          break;
        }
        auto taken = takeProperty();
        if (!taken) {
          finishRead(std::nullopt);
        } else if (taken->first == incr_) {
          read.incr = true;  // chunks follow as property changes
        } else {
          finishRead(decoded(read.target, std::move(taken->second)));
        }
        break;
      }
      case PropertyNotify: {
        if (event.xproperty.window == window_) {
          if (reads_.empty() || !reads_.front().incr || event.xproperty.atom != property_ ||
              event.xproperty.state != PropertyNewValue) {
            break;
          }
          Read& read = reads_.front();
          read.deadline = SteadyClock::now() + options_.readTimeout;
          auto taken = takeProperty();
          if (!taken) {
            finishRead(std::nullopt);
          } else if (taken->second.empty()) {
            finishRead(decoded(read.target, std::move(read.incrBuffer)));
          } else {
            read.incrBuffer += taken->second;
          }
          break;
        }
        if (event.xproperty.state == PropertyDelete) continueOutgoing(event.xproperty.window, event.xproperty.atom);
        break;
      }
      case SelectionClear:
        for (Held& held : held_) {
          if (event.xselectionclear.selection != held.atom) continue;
          held.owning = false;
          held.text.reset();
        }
        break;
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case DestroyNotify:
        forgetWindow(event.xdestroywindow.window);
        break;
      default:
        break;
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    Display* display = connection_->display();
    XErrorTrap trap(*connection_);  // the requestor may vanish meanwhile
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    Atom property = request.property != None ? request.property : request.target;
    const Held* held = nullptr;
    for (const Held& h : held_) {
      if (h.atom == request.selection && h.owning && h.text) held = &h;
    }
    if (withheld_.contains(clientOf(request.requestor))) {
      watch(clientOf(request.requestor), request.requestor);
      held = nullptr;
    }
    int whole = 0;  // texts that went out whole with this answer
    if (held != nullptr && request.target == multiple_ && request.property != None) {
      // Several conversions at once (as a clipboard manager asks): the
      // property lists target and property pairs; a pair that cannot be
      // served has its target replaced by None.
      std::vector<Atom> pairs = atomPairs(display, request.requestor, request.property);
      for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const Outcome outcome = convert(*held, request.requestor, pairs[i], pairs[i + 1]);
        if (outcome == Outcome::refused) pairs[i] = None;
        whole += outcome == Outcome::whole ? 1 : 0;
      }
      XChangeProperty(display, request.requestor, request.property, atomPair_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
      reply.property = request.property;
    } else if (held != nullptr) {
      const Outcome outcome = convert(*held, request.requestor, request.target, property);
      if (outcome != Outcome::refused) reply.property = property;
      whole += outcome == Outcome::whole ? 1 : 0;
    }
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    for (int i = 0; i < whole; ++i) countServed(request.requestor);
  }

  enum class Outcome { refused, answered, whole };

  /// Puts `held` in `target`'s form on the requestor's `property`: the text
  /// whole, its first notice of an incremental transfer, or the targets
  /// offered.
  Outcome convert(const Held& held, Window requestor, Atom target, Atom property) {
    Display* display = connection_->display();
    if (target == targets_) {
      Atom offered[] = {targets_, multiple_, utf8_, XA_STRING};
      XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 4);
      return Outcome::answered;
    }
    if (target != utf8_ && target != XA_STRING) return Outcome::refused;
    std::string data = target == utf8_ ? *held.text : utf8ToLatin1(*held.text);
    if (data.size() > options_.chunkBytes) {
      long size = static_cast<long>(data.size());
      XSelectInput(display, requestor, PropertyChangeMask);
      XChangeProperty(display, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                      1);
      outgoing_.push_back(Outgoing{requestor, property, target, std::move(data), 0, SteadyClock::now()});
      return Outcome::answered;
    }
    XChangeProperty(display, requestor, property, target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    return Outcome::whole;
  }

  /// The requestor deleted the property: send the next chunk (an empty one
  /// ends the transfer).
  void continueOutgoing(Window requestor, Atom property) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      Display* display = connection_->display();
      XErrorTrap trap(*connection_);
      std::size_t size = std::min(options_.chunkBytes, it->data.size() - it->offset);
      XChangeProperty(display, requestor, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(size));
      it->offset += size;
      it->lastActivity = SteadyClock::now();
      if (size == 0) {
        XSelectInput(display, requestor, NoEventMask);
        outgoing_.erase(it);
        countServed(requestor);
      }
      return;
    }
  }

  /// The server has the text's answer (or last chunk) before anyone hears of it.
  void countServed(Window requestor) {
    XSync(connection_->display(), False);
    {
      std::lock_guard lock(servedMutex_);
      ++servedTo_[clientOf(requestor)];
    }
    servedChanged_.notify_all();
  }

  /// Gives up reads whose owner stopped answering and transfers whose
  /// requestor stopped taking chunks.
  void expire() {
    auto now = SteadyClock::now();
    if (!reads_.empty() && reads_.front().deadline <= now) finishRead(std::nullopt);
    outgoing_.remove_if([&](const Outgoing& o) { return now - o.lastActivity > std::chrono::seconds(5); });
  }

  /// Hears when `window`, one of a withheld client's, is destroyed; a window
  /// already gone is not watched.
  void watch(ClipboardClient client, Window window) {
    auto it = withheld_.find(client);
    if (window == None || it == withheld_.end() || it->second.contains(window)) return;
    XErrorTrap trap(*connection_);
    XSelectInput(connection_->display(), window, StructureNotifyMask);
    if (!trap.failedAfterSync()) it->second.insert(window);
  }

  /// A withheld client none of whose known windows is left has ended (or
  /// lost the window its paste key went to): its number may now be another
  /// client's, which is owed nothing.
  void forgetWindow(Window window) {
    for (auto it = withheld_.begin(); it != withheld_.end();) {
      if (it->second.erase(window) > 0 && it->second.empty()) {
        it = withheld_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Options options_;
  std::thread thread_;                 // "qmz.clipboard"
  int wakeRead_ = -1;                  // pipe that wakes the thread for tasks
  int wakeWrite_ = -1;
  std::mutex mutex_;                   // guards tasks_
  std::deque<std::function<void()>> tasks_;

  std::unique_ptr<XConnection> connection_;  // the thread's own connection
  Window window_ = 0;                  // hidden window that owns and requests
  Atom utf8_ = 0, targets_ = 0, incr_ = 0, property_ = 0, multiple_ = 0, atomPair_ = 0;
  Atom manager_ = 0, saveTargets_ = 0, handOverProperty_ = 0;
  XID resourceMask_ = 0;               // the bits of a window number that a client picks
  bool stopping_ = false;
  std::optional<SteadyClock::time_point> handOverUntil_;  // set while the clipboard manager takes the text
  std::atomic<bool> lost_{false};      // the server went away; written on the owner thread only
  Held held_[2];                       // CLIPBOARD, PRIMARY
  mutable std::mutex servedMutex_;     // guards servedTo_
  std::condition_variable servedChanged_;
  std::map<ClipboardClient, std::uint64_t> servedTo_;  // texts handed out whole, per client
  std::deque<Read> reads_;             // reads in progress, first one asked
  std::list<Outgoing> outgoing_;       // incremental transfers in progress
  Window lastFocused_ = None;          // the focused window focusedClient() last found
  /// Clients refused every text, with the windows of theirs watched for
  /// their end.
  std::map<ClipboardClient, std::set<Window>> withheld_;
};

X11Clipboard::X11Clipboard(Options options) : options_(std::move(options)) {}

X11Clipboard::~X11Clipboard() = default;

std::shared_ptr<X11Clipboard::Owner> X11Clipboard::owner() {
  std::shared_ptr<Owner> lost;  // ended outside the lock: its stop waits for its thread
  std::lock_guard lock(mutex_);
  // One whose server went away serves nothing more: a new one connects anew.
  if (owner_ && owner_->isLost()) lost = std::exchange(owner_, nullptr);
  if (!owner_) owner_ = std::make_shared<Owner>(options_);
  return owner_;
}

std::optional<std::string> X11Clipboard::readText(Selection which) {
  try {
    return owner()->readText(which);
  } catch (const DesktopError&) {
    return std::nullopt;
  }
}

bool X11Clipboard::writeText(Selection which, const std::string& text) {
  try {
    return owner()->writeText(which, text);
  } catch (const DesktopError&) {
    return false;
  }
}

void X11Clipboard::clear(Selection which) {
  try {
    owner()->clear(which);
  } catch (const DesktopError&) {
  }
}

ClipboardClient X11Clipboard::focusedClient() {
  try {
    return owner()->focusedClient();
  } catch (const DesktopError&) {
    return 0;
  }
}

std::uint64_t X11Clipboard::textsServedTo(ClipboardClient client) {
  std::shared_ptr<Owner> current;
  {
    std::lock_guard lock(mutex_);
    current = owner_;
  }
  return current ? current->textsServedTo(client) : 0;
}

void X11Clipboard::withholdFrom(ClipboardClient client, bool withhold) {
  try {
    owner()->withholdFrom(client, withhold);
  } catch (const DesktopError&) {
  }
}

bool X11Clipboard::awaitTextServedTo(ClipboardClient client, std::uint64_t count, std::chrono::milliseconds limit) {
  std::shared_ptr<Owner> current;
  {
    std::lock_guard lock(mutex_);
    current = owner_;
  }
  return current && current->awaitTextServedTo(client, count, limit);
}

}  // namespace qmz
