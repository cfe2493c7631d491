#include "commands/InputInjector.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

#include "base/LogText.hpp"
#include "commands/ComboParser.hpp"
#include "commands/InputInjectError.hpp"
#include "desktop/Clipboard.hpp"
#include "desktop/EventPoster.hpp"
#include "protocol/Json.hpp"

namespace qmz {

namespace {

using namespace std::chrono_literals;

// X keysyms of the modifier keys.
constexpr std::uint32_t kControlL = 0xffe3, kAltL = 0xffe9, kShiftL = 0xffe1;

constexpr std::chrono::microseconds kKeystrokeHold = 2000us;
constexpr std::chrono::microseconds kTypingPause = 1000us;
constexpr std::chrono::microseconds kPasteSettle = 10000us;
constexpr std::uint32_t kInsert = 0xff63;
// A paste's wait for its reader looks at the focus and asks for proof of
// reading this often.
constexpr std::chrono::milliseconds kPasteLook{250};
// Once the reader proved it read the key, how long its fetch may still take
// to reach the clipboard (it was asked for before the proof).
constexpr std::chrono::milliseconds kFetchAfterRead{1000};

std::string clientName(ClipboardClient client) {
  char name[24];
  std::snprintf(name, sizeof name, "0x%llx", static_cast<unsigned long long>(client));
  return name;
}

unsigned buttonNumber(ClickButton button) {
  return button == ClickButton::right ? PointerButton::right : PointerButton::left;
}

bool fitsInt32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

/// Wheel steps for one axis: |amount| presses and releases (at most the cap)
/// of `positive` or `negative`.
void appendWheel(std::vector<PointerEvent>& events, std::int64_t amount, unsigned positive, unsigned negative) {
  std::int64_t steps = std::min(amount < 0 ? -amount : amount, InputInjector::maxScrollSteps);
  unsigned button = amount > 0 ? positive : negative;
  for (std::int64_t i = 0; i < steps; ++i) {
    events.push_back(PointerEvent::press(button));
    events.push_back(PointerEvent::release(button));
  }
}

}  // namespace

std::vector<std::string> splitGraphemes(std::string_view utf8) {
  std::vector<std::string> out;
  if (utf8.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> textGuard(text, &utext_close);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) throw std::runtime_error("grapheme break iterator unavailable");
  it->setText(text, status);
  if (U_FAILURE(status)) throw std::runtime_error("grapheme break iterator rejected text");
  // With UTF-8 UText the break positions are byte offsets.
  std::int32_t start = it->first();
  for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.emplace_back(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  return out;
}

InputInjector::InputInjector(std::shared_ptr<EventPoster> poster, std::shared_ptr<Clipboard> clipboard,
                             Scheduler& restoreScheduler, Options options)
    : poster_(std::move(poster)),
      clipboard_(std::move(clipboard)),
      restoreScheduler_(restoreScheduler),
      options_(std::move(options)),
      restore_(std::make_shared<RestoreState>()) {
  restore_->clipboard = clipboard_;
  restore_->scheduler = &restoreScheduler_;
  if (!options_.isAccessibilityTrusted) {
    options_.isAccessibilityTrusted = [poster = poster_] { return poster->canPost(); };
  }
  if (!options_.logLine) options_.logLine = &InputInjector::defaultLogLine;
  if (!options_.sleep) options_.sleep = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
  if (options_.clock == nullptr) options_.clock = &SystemClock::shared();
}

// The user's texts come back now rather than on a timer that may not outlive
// the program: what the host holds at its end is theirs.
InputInjector::~InputInjector() {
  if (auto pending = restore_->takePending()) restore_->restore(std::move(*pending));
}

void InputInjector::defaultLogLine(const std::string& line) { writeLogLine(line); }

void InputInjector::execute(const ControlCommand& command, std::stop_token stop) {
  const CommandPayload payload = command.payload();
  options_.logLine("[InputInjector] execute: " + std::string(rawValue(payload.kind())));
  if (!options_.isAccessibilityTrusted()) {
    logAccessibilityNotGrantedIfNeeded();
    throw InputInjectError::accessibilityNotGranted();
  }

  std::vector<PointerEvent> events;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, CommandPayload::PointerMove> || std::is_same_v<P, CommandPayload::PointerDrag>) {
          // A drag is a move while the button is held (pressed by pointer_down).
          events = {PointerEvent::moveTo({p.x, p.y})};
        } else if constexpr (std::is_same_v<P, CommandPayload::PointerClick>) {
          unsigned b = buttonNumber(p.button);
          events = {PointerEvent::moveTo({p.x, p.y}), PointerEvent::press(b), PointerEvent::release(b)};
        } else if constexpr (std::is_same_v<P, CommandPayload::PointerDoubleClick>) {
          unsigned b = buttonNumber(p.button);
          events = {PointerEvent::moveTo({p.x, p.y}), PointerEvent::press(b), PointerEvent::release(b),
                    PointerEvent::press(b), PointerEvent::release(b)};
        } else if constexpr (std::is_same_v<P, CommandPayload::PointerDown>) {
          events = {PointerEvent::moveTo({p.x, p.y}), PointerEvent::press(buttonNumber(p.button))};
        } else if constexpr (std::is_same_v<P, CommandPayload::PointerUp>) {
          events = {PointerEvent::moveTo({p.x, p.y}), PointerEvent::release(buttonNumber(p.button))};
        } else if constexpr (std::is_same_v<P, CommandPayload::Scroll>) {
          if (!fitsInt32(p.dy)) throw InputInjectError::unsupportedArgs();
          appendWheel(events, p.dy, PointerButton::wheelUp, PointerButton::wheelDown);
        } else if constexpr (std::is_same_v<P, CommandPayload::Scroll2D>) {
          if (!fitsInt32(p.dy) || !fitsInt32(p.dx)) throw InputInjectError::unsupportedArgs();
          appendWheel(events, p.dy, PointerButton::wheelUp, PointerButton::wheelDown);
          appendWheel(events, p.dx, PointerButton::wheelLeft, PointerButton::wheelRight);
        } else if constexpr (std::is_same_v<P, CommandPayload::Shortcut>) {
          options_.logLine("[InputInjector] shortcut combo=" + escapeForLog(p.combo));
          ComboParser combo(p.combo);
          sendKeystroke(combo.keyCode(), combo.modifiers());
        } else if constexpr (std::is_same_v<P, CommandPayload::TextSubmit>) {
          if (p.mode == TextSubmitMode::key) {
            typeUnicodeText(p.text, stop);
          } else {
            submitPaste(p.text, stop);
          }
        } else {
          static_assert(std::is_same_v<P, CommandPayload::AiTextSubmit>);
          // Handled by the queue; nothing to inject.
        }
      },
      payload.value());

  if (events.empty()) return;
  try {
    poster_->postPointer(events);
  } catch (const EventPostError&) {
    throw InputInjectError::eventCreateFailed();
  }
  // A press may move the focus (a click into another window): the command
  // ends once the window manager has handled it, so a key sent next goes
  // where the press sent the focus.
  const bool pressed = std::any_of(events.begin(), events.end(),
                                   [](const PointerEvent& event) { return event.type == PointerEvent::Type::press; });
  if (pressed && options_.awaitWindowManager) options_.awaitWindowManager();
}

void InputInjector::endInput() { poster_->endInput(); }

void InputInjector::sendKeystroke(std::uint16_t keyCode, std::uint64_t modifiers) {
  auto keysym = keysymForKeyCode(keyCode);
  if (!keysym) throw InputInjectError::eventCreateFailed();
  // Command means Control: the shortcuts a phone user sends (copy, paste,
  // quit, new tab) are Control shortcuts on a Linux desktop.
  std::vector<std::uint32_t> held;
  if (modifiers & (ModifierFlag::command | ModifierFlag::control)) held.push_back(kControlL);
  if (modifiers & ModifierFlag::alternate) held.push_back(kAltL);
  if (modifiers & ModifierFlag::shift) held.push_back(kShiftL);
  try {
    poster_->postKeystroke(held, *keysym, kKeystrokeHold);
  } catch (const EventPostError&) {
    throw InputInjectError::eventCreateFailed();
  }
}

void InputInjector::typeUnicodeText(const std::string& text, const std::stop_token& stop) {
  auto graphemes = splitGraphemes(text);
  if (graphemes.size() > maxTypedGraphemes) throw InputInjectError::unsupportedArgs();
  try {
    poster_->typeGraphemes(graphemes, kTypingPause, stop);
  } catch (const EventPostError&) {
    throw InputInjectError::eventCreateFailed();
  }
  // The poster does not say where it stopped; a stop that came after the
  // last grapheme counts as cut short too, the safe side to err on.
  if (stop.stop_requested()) throw CommandStoppedError();
}

void InputInjector::submitPaste(const std::string& text, const std::stop_token& stop) {
  // A restoration still pending holds the user's own texts: keep them as the
  // texts to come back, rather than the previous paste's text now held.
  std::optional<Saved> carried = restore_->takePending();
  Saved original;
  if (carried) {
    original = std::move(*carried);
  } else {
    original.clipboard = clipboard_->readText(Selection::clipboard);
    original.primary = clipboard_->readText(Selection::primary);
  }

  // The client whose fetch counts: the one that has the focus, and so gets
  // the key. Another's fetch (a clipboard manager copies each new text)
  // says nothing of this paste.
  const ClipboardClient reader = clipboard_->focusedClient();
  if (reader == 0) {
    restore_->restore(std::move(original));
    throw ClientStoppedReadingError("no window has the keyboard focus to paste into");
  }
  // Terminals paste PRIMARY, toolkit fields CLIPBOARD; both hold the text.
  if (!clipboard_->writeText(Selection::clipboard, text) || !clipboard_->writeText(Selection::primary, text)) {
    restore_->restore(std::move(original));
    throw InputInjectError::pasteboardWriteFailed();
  }
  // With the phone's text on the selections, a reader still owed an earlier
  // failed paste may have texts again: it can no longer get the user's.
  clipboard_->withholdFrom(reader, false);
  const std::uint64_t servedBefore = clipboard_->textsServedTo(reader);
  options_.sleep(kPasteSettle);
  // Shift+Insert rather than Control+V: every kind of client takes it as
  // paste, while a terminal hands Control+V to its program as "insert the
  // next key literally", which would swallow the text and quote the Enter
  // sent after it.
  try {
    const std::uint32_t shift[] = {kShiftL};
    poster_->postKeystroke(shift, kInsert, kKeystrokeHold);
  } catch (const EventPostError&) {
    restore_->restore(std::move(original));
    throw InputInjectError::eventCreateFailed();
  }

  // The client asks for the text after it reads the key, however late: the
  // command ends once the text is in its hands, so an Enter sent next
  // arrives behind it; until then the user's texts stay away, or they would
  // be what it pastes.
  try {
    awaitPasteFetched(reader, servedBefore, stop);
  } catch (const std::exception& error) {
    if (dynamic_cast<const ClientStoppedReadingError*>(&error) != nullptr) {
      options_.logLine("[InputInjector] paste failed: " + std::string(error.what()));
    }
    // The reader may still read the key and ask, however late and in
    // however many requests: it gets nothing rather than the user's texts,
    // which come back now, until its next paste or its end.
    clipboard_->withholdFrom(reader, true);
    restore_->restore(std::move(original));
    throw;
  }

  std::uint64_t generation = 0;
  {
    std::lock_guard lock(restore_->mutex);
    generation = ++restore_->generation;
    restore_->pending = PendingRestore{generation, std::move(original), {}};
  }
  RestoreState::scheduleRestore(restore_, generation, restoreDelay);
}

void InputInjector::awaitPasteFetched(ClipboardClient reader, std::uint64_t served, const std::stop_token& stop) {
  const auto pressed = std::chrono::steady_clock::now();
  for (;;) {
    if (clipboard_->awaitTextServedTo(reader, served, kPasteLook)) return;
    if (stop.stop_requested()) throw CommandStoppedError();
    if (const ClipboardClient focused = clipboard_->focusedClient(); focused != reader) {
      // The key went to it; a fetch sent before the focus left still counts.
      if (clipboard_->textsServedTo(reader) > served) return;
      throw ClientStoppedReadingError("client " + clientName(reader) + " lost the keyboard focus (now " +
                                      clientName(focused) + ") before it fetched the pasted text");
    }
    const auto read = poster_->awaitFocusedClientRead(kPasteLook);
    const auto waited = std::chrono::steady_clock::now() - pressed;
    if (read == EventPoster::ClientRead::read) {
      // It asked for the text, if at all, before it proved the read.
      if (clipboard_->textsServedTo(reader) > served ||
          clipboard_->awaitTextServedTo(reader, served, kFetchAfterRead)) {
        return;
      }
      throw ClientStoppedReadingError("client " + clientName(reader) + " read the paste key and fetched no text");
    }
    if (read == EventPoster::ClientRead::unread && waited >= options_.pasteSilenceLimit) {
      throw ClientStoppedReadingError("client " + clientName(reader) + " read neither the paste key nor a ping for " +
                                      std::to_string(options_.pasteSilenceLimit.count()) + " ms");
    }
    if (read == EventPoster::ClientRead::unknowable && waited >= options_.pasteUnprovenLimit) {
      throw ClientStoppedReadingError("client " + clientName(reader) + ", which cannot say what it read, fetched no text within " +
                                      std::to_string(options_.pasteUnprovenLimit.count()) + " ms");
    }
  }
}

std::optional<InputInjector::Saved> InputInjector::RestoreState::takePending() {
  // A restoration caught in the middle of its write finishes first: read
  // before it, the selections still hold the previous paste's text, and its
  // write would land on top of a new paste's text.
  std::unique_lock lock(mutex);
  written.wait(lock, [&] { return !writing; });
  if (!pending) return std::nullopt;
  pending->timer.cancel();
  Saved original = std::move(pending->original);
  pending.reset();
  return original;
}

void InputInjector::RestoreState::scheduleRestore(const std::shared_ptr<RestoreState>& state,
                                                  std::uint64_t generation, std::chrono::milliseconds after) {
  TimerHandle timer = state->scheduler->schedule(after, [state, generation] {
    Saved text;
    {
      std::lock_guard lock(state->mutex);
      if (!state->pending || state->pending->generation != generation) return;
      text = std::move(state->pending->original);
      state->pending.reset();
      state->writing = true;
    }
    // Also when the write throws: a paste waiting for it must go on.
    struct WriteDone {
      RestoreState& state;
      ~WriteDone() {
        {
          std::lock_guard lock(state.mutex);
          state.writing = false;
        }
        state.written.notify_all();
      }
    } done{*state};
    state->restore(std::move(text));
  });
  std::lock_guard lock(state->mutex);
  if (state->pending && state->pending->generation == generation) state->pending->timer = timer;
}

void InputInjector::RestoreState::restore(Saved original) {
  for (auto [which, text] : {std::pair{Selection::clipboard, &original.clipboard},
                             std::pair{Selection::primary, &original.primary}}) {
    if (*text) {
      clipboard->writeText(which, **text);
    } else {
      clipboard->clear(which);
    }
  }
}

void InputInjector::logAccessibilityNotGrantedIfNeeded() {
  {
    std::lock_guard lock(logMutex_);
    Date now = options_.clock->now();
    if (lastAccessibilityLogAt_ && now - *lastAccessibilityLogAt_ <= std::chrono::seconds(5)) return;
    lastAccessibilityLogAt_ = now;
  }
  options_.logLine("[Permission] Accessibility が未許可です。操作を注入できません。");
  options_.logLine("[Permission] 例: System Settings > Privacy & Security > Accessibility");
  options_.logLine(
      "[Permission] open 'x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility'");
  options_.logLine("[Permission] (開けない場合あり)");
}

}  // namespace qmz
