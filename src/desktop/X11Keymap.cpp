#include "desktop/X11Keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>

#include "desktop/EventPoster.hpp"

namespace qmz {

static_assert(std::tuple_size_v<decltype(SpareKey::typeIndex)> == XkbNumKbdGroups);

void FreeXkbDescription::operator()(_XkbDesc* description) const { XkbFreeKeyboard(description, 0, True); }

namespace {

XkbDescription readKeyboard(Display* display) {
  XkbDescription desc(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  if (!desc) throw EventPostError("cannot read the keyboard description");
  return desc;
}

/// True when `keycode` holds exactly what we gave it.
bool holdsSpare(XkbDescPtr desc, int keycode, const SpareKey& key) {
  if (keycode < desc->min_key_code || keycode > desc->max_key_code) return false;
  const int count = XkbKeyNumSyms(desc, keycode);
  const KeySym* symbols = XkbKeySymsPtr(desc, keycode);
  const auto [first, second] = key.symbols();
  return count == 2 && symbols[0] == first && symbols[1] == second;
}

/// Whether every key reads the same in both: its groups, the levels its
/// type picks and its symbols.
bool sameKeys(const XkbDescRec& a, const XkbDescRec& b) {
  if (a.min_key_code != b.min_key_code || a.max_key_code != b.max_key_code) return false;
  auto* x = const_cast<XkbDescPtr>(&a);
  auto* y = const_cast<XkbDescPtr>(&b);
  for (int keycode = a.min_key_code; keycode <= a.max_key_code; ++keycode) {
    const int groups = XkbKeyNumGroups(x, keycode);
    if (groups != XkbKeyNumGroups(y, keycode) || XkbKeyGroupInfo(x, keycode) != XkbKeyGroupInfo(y, keycode) ||
        XkbKeyNumSyms(x, keycode) != XkbKeyNumSyms(y, keycode) ||
        !std::equal(XkbKeySymsPtr(x, keycode), XkbKeySymsPtr(x, keycode) + XkbKeyNumSyms(x, keycode),
                    XkbKeySymsPtr(y, keycode))) {
      return false;
    }
    for (int group = 0; group < groups; ++group) {
      const XkbKeyTypeRec* p = XkbKeyKeyType(x, keycode, group);
      const XkbKeyTypeRec* q = XkbKeyKeyType(y, keycode, group);
      if (p->num_levels != q->num_levels || p->mods.mask != q->mods.mask || p->map_count != q->map_count) return false;
      for (int i = 0; i < p->map_count; ++i) {
        if (p->map[i].active != q->map[i].active || p->map[i].level != q->map[i].level ||
            p->map[i].mods.mask != q->map[i].mods.mask) {
          return false;
        }
      }
    }
  }
  return true;
}

/// Sends keys [first, last] of `desc` to the server in one request.
void sendKeys(Display* display, XkbDescPtr desc, int first, int last) {
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = static_cast<KeyCode>(first);
  changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
  if (!XkbChangeMap(display, desc, &changes)) throw EventPostError("cannot change the keyboard map");
}

}  // namespace

void clearSpareKeys(Display* display, const std::map<int, SpareKey>& keys) {
  if (keys.empty()) return;
  XkbDescription desc = readKeyboard(display);
  int first = 0, last = 0;
  for (const auto& [keycode, key] : keys) {
    if (!holdsSpare(desc.get(), keycode, key)) continue;
    XkbSymMapPtr entry = &desc->map->key_sym_map[keycode];
    std::copy(key.typeIndex.begin(), key.typeIndex.end(), entry->kt_index);
    entry->group_info = key.groupInfo;
    entry->width = key.width;
    if (first == 0) first = keycode;
    last = keycode;
  }
  if (first == 0) return;
  sendKeys(display, desc.get(), first, last);
  XSync(display, False);
}

X11Keymap::X11Keymap(Display* display, SpareKeyPlaces& places, int levels)
    : display_(display), places_(places), levels_(levels) {
  int opcode = 0, errors = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(display, &opcode, &xkbEvents_, &errors, &major, &minor)) {
    constexpr unsigned kChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask;
    XkbSelectEvents(display, XkbUseCoreKbd, kChanges, kChanges);
    // Of the state, only the group: Shift and the locks change with every
    // text typed.
    XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask, XkbGroupStateMask);
  } else {
    xkbEvents_ = -1;
  }
  readFrom_ = NextRequest(display);
  description_ = readKeyboard(display);
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
    group_ = state.group;
    lockedModifiers_ = state.locked_mods;
  }
  places_.keepOnly([&](int keycode, const SpareKey& key) { return holdsSpare(description_.get(), keycode, key); });
  for (int keycode = description_->min_key_code; keycode <= description_->max_key_code; ++keycode) {
    if (places_.key(keycode) != nullptr || holdsNoSymbol(keycode)) spare_.push_back(keycode);
  }
}

X11Keymap::~X11Keymap() {
  // The connection is the thread's: it stops hearing of changes; those
  // already sent are dropped with its next use.
  if (xkbEvents_ >= 0) {
    constexpr unsigned kChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask;
    XkbSelectEvents(display_, XkbUseCoreKbd, kChanges, 0);
  }
}

bool X11Keymap::changedByAnother() { return changedByAnother(nullptr); }

bool X11Keymap::changedByAnother(const _XkbDesc* now) {
  if (changed_) return true;
  if (xkbEvents_ < 0) return false;
  bool mapTouched = false;
  XEvent event;
  while (XCheckTypedEvent(display_, xkbEvents_, &event)) {
    const auto& any = reinterpret_cast<const XkbAnyEvent&>(event);
    // An event carries the number of the last request of ours the server
    // had handled when it made the change: earlier than the read, the
    // read saw it.
    if (any.serial < readFrom_) continue;
    switch (any.xkb_type) {
      case XkbNewKeyboardNotify:
        // Also sent when the keys come from another device of the keyboard
        // (our XTest strokes after the user's typing) with the same map.
        mapTouched = true;
        break;
      case XkbMapNotify:
        mapTouched |= any.serial < ownChange_.first || any.serial >= ownChange_.second;
        break;
      case XkbStateNotify:
        changed_ |= (reinterpret_cast<const XkbStateNotifyEvent&>(event).changed & XkbGroupStateMask) != 0;
        break;
      default:
        break;
    }
  }
  if (mapTouched && !changed_) {
    XkbDescription read;
    if (now == nullptr) now = (read = readKeyboard(display_)).get();
    changed_ = !sameKeys(*description_, *now);
  }
  return changed_;
}

unsigned X11Keymap::levelLocks() const {
  unsigned levels = LockMask;
  for (int i = 0; i < description_->map->num_types; ++i) levels |= description_->map->types[i].mods.mask;
  return lockedModifiers_ & levels;
}

void X11Keymap::unlock(unsigned modifiers) {
  lockedModifiers_ &= ~modifiers;
  found_.clear();
}

std::optional<X11Keymap::Key> X11Keymap::find(const std::vector<unsigned long>& keysyms) {
  for (KeySym keysym : keysyms) {
    if (auto key = find(keysym)) return key;
  }
  return std::nullopt;
}

std::optional<X11Keymap::ShortcutKey> X11Keymap::shortcutKey(unsigned long keysym) {
  // The levels a user reaches, lowest first: a symbol on the first level is
  // pressed without Shift even where another key has it shifted.
  std::vector<unsigned> levels{0, ShiftMask};
  if (auto third = levelThreeKey()) {
    levels.push_back(third->levelModifiers);
    levels.push_back(third->levelModifiers | ShiftMask);
  }
  std::optional<ShortcutKey> best;
  std::size_t bestLevel = levels.size();
  std::optional<int> firstGroup;
  for (int keycode = description_->min_key_code; keycode <= description_->max_key_code; ++keycode) {
    if (isSpare(keycode) || !holds(keycode, keysym)) continue;
    for (std::size_t level = 0; level < bestLevel; ++level) {
      if (levelSymbol(keycode, levels[level]) == keysym) {
        best = ShortcutKey{keycode, levels[level]};
        bestLevel = level;
        break;
      }
    }
    if (!firstGroup && XkbKeyNumGroups(description_.get(), keycode) > 0 &&
        XkbKeySymEntry(description_.get(), keycode, 0, XkbGroup1Index) == keysym) {
      firstGroup = keycode;
    }
  }
  if (best) return best;
  if (firstGroup) return ShortcutKey{*firstGroup, 0};
  return std::nullopt;
}

std::optional<X11Keymap::ShortcutKey> X11Keymap::levelThreeKey() const {
  const KeyCode keycode = XKeysymToKeycode(display_, XK_ISO_Level3_Shift);
  if (keycode == 0) return std::nullopt;
  XModifierKeymap* map = XGetModifierMapping(display_);
  if (map == nullptr) return std::nullopt;
  std::optional<ShortcutKey> key;
  for (int modifier = 0; modifier < 8 && !key; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      if (map->modifiermap[modifier * map->max_keypermod + i] == keycode) {
        key = ShortcutKey{keycode, 1u << modifier};
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return key;
}

std::vector<SparePlace> X11Keymap::places() const {
  std::vector<SparePlace> out;
  for (int level = 0; level < levels_; ++level) {
    for (int keycode : spare_) out.push_back({keycode, level});
  }
  return out;
}

void X11Keymap::mapSpare(const std::vector<std::pair<SparePlace, unsigned long>>& placements) {
  if (placements.empty()) return;
  XkbDescription changed = readKeyboard(display_);
  // Another program's change is told against the map the keys were chosen
  // from, and our change before from others' while we know its requests.
  changedByAnother(changed.get());
  int first = placements.front().first.keycode, last = first;
  for (const auto& [place, keysym] : placements) {
    SpareKey before;
    const XkbSymMapRec& described = changed->map->key_sym_map[place.keycode];
    std::copy(std::begin(described.kt_index), std::end(described.kt_index), before.typeIndex.begin());
    before.groupInfo = described.group_info;
    before.width = described.width;
    places_.give(place, keysym, before);
    first = std::min(first, place.keycode);
    last = std::max(last, place.keycode);
  }
  for (int keycode = first; keycode <= last; ++keycode) {
    const SpareKey* key = places_.key(keycode);
    if (key == nullptr) continue;
    const auto [lower, upper] = key->symbols();
    KeySym lowerCase = NoSymbol, upperCase = NoSymbol;
    XConvertCase(lower, &lowerCase, &upperCase);
    const bool letter = lower != upper && lowerCase == lower && upperCase == upper;
    int type[XkbNumKbdGroups] = {letter ? XkbAlphabeticIndex : XkbTwoLevelIndex};
    if (XkbChangeTypesOfKey(changed.get(), keycode, 1, XkbGroup1Mask, type, nullptr) != Success) {
      throw EventPostError("cannot change a spare key");
    }
    KeySym* symbols = XkbResizeKeySyms(changed.get(), keycode, 2);
    if (symbols == nullptr) throw EventPostError("cannot change a spare key");
    symbols[0] = lower;
    symbols[1] = upper;
  }
  ownChange_.first = NextRequest(display_);
  sendKeys(display_, changed.get(), first, last);
  ownChange_.second = NextRequest(display_);
  description_ = std::move(changed);
  found_.clear();
}

bool X11Keymap::isSpare(int keycode) const { return std::binary_search(spare_.begin(), spare_.end(), keycode); }

std::optional<X11Keymap::Key> X11Keymap::find(unsigned long keysym) {
  if (auto it = found_.find(keysym); it != found_.end()) return it->second;
  std::optional<Key> key;
  for (int keycode = description_->min_key_code; keycode <= description_->max_key_code && !key; ++keycode) {
    if (isSpare(keycode) || !holds(keycode, keysym)) continue;
    for (bool shifted : {false, true}) {
      if (typesAs(keycode, shifted) == keysym) {
        key = Key{keycode, shifted};
        break;
      }
    }
  }
  found_[keysym] = key;
  return key;
}

bool X11Keymap::holdsNoSymbol(int keycode) const {
  const int count = XkbKeyNumSyms(description_.get(), keycode);
  const KeySym* symbols = XkbKeySymsPtr(description_.get(), keycode);
  for (int i = 0; i < count; ++i) {
    if (symbols[i] != NoSymbol) return false;
  }
  return true;
}

bool X11Keymap::holds(int keycode, unsigned long keysym) const {
  const int count = XkbKeyNumSyms(description_.get(), keycode);
  const KeySym* symbols = XkbKeySymsPtr(description_.get(), keycode);
  return std::find(symbols, symbols + count, keysym) != symbols + count;
}

/// What a client reads from `keycode` pressed now, with Shift held or not:
/// the symbol of the level the key's type picks in the active group under
/// the locked modifiers, turned upper case when Caps Lock is on and the
/// type leaves it unused (as Xlib does). NoSymbol when the key gives none.
unsigned long X11Keymap::typesAs(int keycode, bool shifted) const {
  const unsigned modifiers = lockedModifiers_ | (shifted ? ShiftMask : 0u);
  unsigned consumed = 0;
  KeySym keysym = NoSymbol;
  if (!XkbTranslateKeyCode(description_.get(), static_cast<KeyCode>(keycode),
                           modifiers | (static_cast<unsigned>(group_) << 13), &consumed, &keysym)) {
    return NoSymbol;
  }
  if ((modifiers & LockMask) != 0 && (consumed & LockMask) == 0) {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(keysym, &lower, &upper);
    keysym = upper;
  }
  return keysym;
}

/// The symbol the layout puts on `keycode` in the active group at the level
/// `modifiers` pick, no lock counted: the level a user presses for it.
unsigned long X11Keymap::levelSymbol(int keycode, unsigned modifiers) const {
  unsigned consumed = 0;
  KeySym keysym = NoSymbol;
  if (!XkbTranslateKeyCode(description_.get(), static_cast<KeyCode>(keycode),
                           modifiers | (static_cast<unsigned>(group_) << 13), &consumed, &keysym)) {
    return NoSymbol;
  }
  return keysym;
}

LocksReleased::LocksReleased(Display* display, unsigned modifiers) : display_(display), modifiers_(modifiers) {
  if (modifiers_ != 0) XkbLockModifiers(display_, XkbUseCoreKbd, modifiers_, 0);
}

LocksReleased::~LocksReleased() {
  if (modifiers_ == 0) return;
  XkbLockModifiers(display_, XkbUseCoreKbd, modifiers_, modifiers_);
  XSync(display_, False);
}

}  // namespace qmz
