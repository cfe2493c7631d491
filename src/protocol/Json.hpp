#pragma once

// Strict JSON decoding and encoding of protocol values.
//
// Every value type that crosses the wire has a JsonCodec: a record declares
// `static T fromJson(const JsonObjectReader&)` and `void toJson(JsonObjectWriter&) const`;
// scalars, enumerations with wire texts, lists and maps have codecs here.
// Decoding keeps the path from the top of the document so a failure can tell
// the client exactly which value was wrong (DecodingError::reason()).
//
// Rules shared by every record:
// - keys are matched exactly; unknown keys are ignored;
// - a required key that is missing or null fails the whole record;
// - an optional key that is missing or null reads as absent, and an absent
//   optional is omitted on output (null is never written);
// - integers are range-checked; a whole-valued float (800.0) is accepted for
//   an integer, a fractional one is not.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Clock.hpp"
#include "protocol/IsoDate.hpp"
#include "protocol/Uuid.hpp"

namespace qmz {

/// JSON values keep the order in which members were written, so encoded
/// records list their keys in declaration order. Used for output only.
using Json = nlohmann::ordered_json;

/// A parsed document. Members sit in a sorted map, so building and reading an
/// object with many keys stays fast; their order on the wire never matters
/// to a reader.
using JsonValue = nlohmann::json;

/// How deep arrays and dictionaries may nest in a parsed document.
inline constexpr std::size_t maxJsonNesting = 64;

/// The same value for output, members in the sorted order of `value`.
Json orderedJson(const JsonValue& value);

/// Keys (and "Index n" for list elements) from the top of a document down to
/// one value.
using CodingPath = std::vector<std::string>;

/// Why a JSON document could not be decoded as the expected value.
class DecodingError : public std::exception {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  static DecodingError typeMismatch(std::string expectedType, CodingPath path,
                                    std::string description);
  static DecodingError valueNotFound(std::string expectedType, CodingPath path,
                                     std::string description);
  static DecodingError keyNotFound(std::string key, CodingPath path, std::string description);
  static DecodingError dataCorrupted(CodingPath path, std::string description,
                                     std::string underlyingError = {});

  Kind kind() const { return kind_; }
  /// Type the decoder wanted (type mismatch, value not found).
  const std::string& expectedType() const { return expectedType_; }
  /// Path to the failing value; for a missing key, the path of its object.
  const CodingPath& codingPath() const { return codingPath_; }
  /// The missing key (key not found).
  const std::string& key() const { return key_; }
  const std::string& description() const { return description_; }
  const std::string& underlyingError() const { return underlyingError_; }

  /// The reason a client receives with status 400, for example
  /// "No such key 'combo' at path ''. No value associated with key \"combo\".".
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  DecodingError(Kind kind, std::string expectedType, CodingPath path, std::string key,
                std::string description, std::string underlyingError);

  Kind kind_;
  std::string expectedType_;
  CodingPath codingPath_;
  std::string key_;
  std::string description_;
  std::string underlyingError_;
  std::string reason_;  // built once from the fields above
};

/// "at path 'a.b'", the path as written in decoding reasons.
std::string joinCodingPath(const CodingPath& path);

/// "a string", "a number", ... as used in type-mismatch descriptions.
std::string describeJsonValue(const JsonValue& value);

CodingPath appendPath(const CodingPath& path, std::string component);

/// Codec of one value type. Specialised below for scalars, wire enumerations,
/// lists, maps and records.
template <class T, class Enable = void>
struct JsonCodec;

/// An enumeration with one wire text per case. Specialise WireEnumTraits with
/// `typeName` and `cases`, an array of {case, wire text} pairs.
template <class E>
struct WireEnumTraits;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
  WireEnumTraits<E>::cases;
  WireEnumTraits<E>::typeName;
};

template <WireEnum E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [c, text] : WireEnumTraits<E>::cases) {
    if (c == value) return text;
  }
  return {};
}

/// The case whose wire text is exactly `text` (case-sensitive), or nothing.
template <WireEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (const auto& [c, t] : WireEnumTraits<E>::cases) {
    if (t == text) return c;
  }
  return std::nullopt;
}

/// All cases of a wire enumeration in declaration order.
template <WireEnum E>
constexpr auto allCases() {
  std::array<E, WireEnumTraits<E>::cases.size()> result{};
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = WireEnumTraits<E>::cases[i].first;
  return result;
}

class JsonObjectReader;
class JsonObjectWriter;

/// A record: built from an object reader, written to an object writer.
template <class T>
concept JsonRecord = requires(const JsonObjectReader& reader, const T& value,
                              JsonObjectWriter& writer) {
  { T::fromJson(reader) } -> std::same_as<T>;
  value.toJson(writer);
};

template <class T>
std::string_view jsonTypeName() {
  return JsonCodec<T>::typeName();
}

/// Read access to one JSON object with the rules above.
class JsonObjectReader {
 public:
  /// Fails with a type mismatch unless `value` is an object.
  JsonObjectReader(const JsonValue& value, CodingPath path);
  /// A writer's value would be converted to a temporary that the reader
  /// outlives; parse or convert it first.
  JsonObjectReader(const Json& value, CodingPath path) = delete;

  template <class T>
  T required(std::string_view key) const {
    const JsonValue* value = find(key);
    if (value == nullptr) {
      throw DecodingError::keyNotFound(std::string(key), path_,
                                       "No value associated with key \"" + std::string(key) + "\".");
    }
    CodingPath valuePath = appendPath(path_, std::string(key));
    if (value->is_null()) {
      std::string type(jsonTypeName<T>());
      throw DecodingError::valueNotFound(type, std::move(valuePath),
                                         "Expected " + type + " value but found null instead.");
    }
    return JsonCodec<T>::decode(*value, valuePath);
  }

  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const JsonValue* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return JsonCodec<T>::decode(*value, appendPath(path_, std::string(key)));
  }

  /// True when the key is present with a non-null value.
  bool has(std::string_view key) const;
  /// The raw member, or null when the key is missing.
  const JsonValue* find(std::string_view key) const;
  const CodingPath& path() const { return path_; }
  const JsonValue& object() const { return object_; }

  /// Fails with "data corrupted" at this object's path (a record that refuses
  /// its decoded values as a whole).
  [[noreturn]] void fail(std::string description) const;
  /// Fails with "data corrupted" at the path of one member.
  [[noreturn]] void fail(std::string_view key, std::string description) const;

 private:
  const JsonValue& object_;
  CodingPath path_;
};

/// Write access to one JSON object; members keep the order they are put in.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(Json& object) : object_(object) {}

  template <class T>
  void put(std::string_view key, const T& value) {
    object_[std::string(key)] = JsonCodec<T>::encode(value);
  }
  template <class T>
  void put(std::string_view key, const std::optional<T>& value) {
    if (value) object_[std::string(key)] = JsonCodec<T>::encode(*value);
  }
  void putRaw(std::string_view key, Json value) { object_[std::string(key)] = std::move(value); }

 private:
  Json& object_;
};

// ---- scalar codecs ---------------------------------------------------------

[[noreturn]] void throwTypeMismatch(std::string_view expectedType, const JsonValue& found,
                                    const CodingPath& path);

template <>
struct JsonCodec<std::string> {
  static std::string_view typeName() { return "String"; }
  static std::string decode(const JsonValue& j, const CodingPath& path) {
    if (!j.is_string()) throwTypeMismatch(typeName(), j, path);
    return j.get<std::string>();
  }
  static Json encode(const std::string& v) { return v; }
};

template <>
struct JsonCodec<bool> {
  static std::string_view typeName() { return "Bool"; }
  static bool decode(const JsonValue& j, const CodingPath& path) {
    if (!j.is_boolean()) throwTypeMismatch(typeName(), j, path);
    return j.get<bool>();
  }
  static Json encode(bool v) { return v; }
};

template <>
struct JsonCodec<double> {
  static std::string_view typeName() { return "Double"; }
  static double decode(const JsonValue& j, const CodingPath& path) {
    if (!j.is_number()) throwTypeMismatch(typeName(), j, path);
    return j.get<double>();
  }
  /// Infinity and NaN have no JSON form: writing them fails (JsonEncodingError)
  /// rather than producing a null that no reader accepts as a number.
  static Json encode(double v);
};

template <class I>
constexpr std::string_view integerTypeName() {
  if constexpr (std::is_same_v<I, std::int64_t>) return "Int64";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "Int32";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "UInt32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "UInt64";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "Int16";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "UInt16";
  else return "Int";
}

/// Decodes a JSON number into a range-checked integer. Floats are accepted
/// only when whole-valued and in range.
template <class I>
I decodeInteger(const JsonValue& j, const CodingPath& path) {
  constexpr auto name = integerTypeName<I>();
  if (!j.is_number()) throwTypeMismatch(name, j, path);
  auto outOfRange = [&]() -> DecodingError {
    return DecodingError::dataCorrupted(
        path, "Parsed JSON number <" + j.dump() + "> does not fit in " + std::string(name) + ".");
  };
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw outOfRange();
    return static_cast<I>(v);
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
        throw outOfRange();
    } else {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<I>::max()) throw outOfRange();
    }
    return static_cast<I>(v);
  }
  double d = j.get<double>();
  // The bounds are powers of two, so these comparisons are exact:
  // [-2^(n-1), 2^(n-1)) for signed and [0, 2^n) for unsigned integers.
  const double upper = std::is_signed_v<I>
                           ? -static_cast<double>(std::numeric_limits<I>::min())
                           : static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  const double lower = std::is_signed_v<I> ? -upper : 0.0;
  if (!std::isfinite(d) || std::trunc(d) != d || d < lower || d >= upper) throw outOfRange();
  return static_cast<I>(d);
}

template <class I>
struct JsonCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string_view typeName() { return integerTypeName<I>(); }
  static I decode(const JsonValue& j, const CodingPath& path) { return decodeInteger<I>(j, path); }
  static Json encode(I v) { return v; }
};

template <>
struct JsonCodec<Uuid> {
  static std::string_view typeName() { return "UUID"; }
  static Uuid decode(const JsonValue& j, const CodingPath& path);
  static Json encode(const Uuid& v) { return v.string(); }
};

template <>
struct JsonCodec<Date> {
  static std::string_view typeName() { return "Date"; }
  static Date decode(const JsonValue& j, const CodingPath& path);
  static Json encode(const Date& v) { return formatIso8601(v); }
};

/// A raw JSON value, kept as it came.
template <>
struct JsonCodec<Json> {
  static std::string_view typeName() { return "JSON"; }
  static Json decode(const JsonValue& j, const CodingPath&) { return orderedJson(j); }
  static Json encode(const Json& v) { return v; }
};

template <WireEnum E>
struct JsonCodec<E> {
  static std::string_view typeName() { return WireEnumTraits<E>::typeName; }
  static E decode(const JsonValue& j, const CodingPath& path) {
    std::string text = JsonCodec<std::string>::decode(j, path);
    if (auto value = fromRawValue<E>(text)) return *value;
    throw DecodingError::dataCorrupted(path, "Cannot initialize " + std::string(typeName()) +
                                                 " from invalid String value " + text);
  }
  static Json encode(E v) { return std::string(rawValue(v)); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static std::string_view typeName() { return "Array<Any>"; }
  static std::vector<T> decode(const JsonValue& j, const CodingPath& path) {
    if (!j.is_array()) throwTypeMismatch(typeName(), j, path);
    std::vector<T> result;
    result.reserve(j.size());
    std::size_t index = 0;
    for (const auto& element : j) {
      CodingPath elementPath = appendPath(path, "Index " + std::to_string(index++));
      if (element.is_null()) {
        std::string type(jsonTypeName<T>());
        throw DecodingError::valueNotFound(type, std::move(elementPath),
                                           "Expected " + type + " but found null instead.");
      }
      result.push_back(JsonCodec<T>::decode(element, elementPath));
    }
    return result;
  }
  static Json encode(const std::vector<T>& v) {
    Json array = Json::array();
    for (const auto& element : v) array.push_back(JsonCodec<T>::encode(element));
    return array;
  }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static std::string_view typeName() { return "Dictionary<String, Any>"; }
  static std::map<std::string, T> decode(const JsonValue& j, const CodingPath& path) {
    if (!j.is_object()) throwTypeMismatch(typeName(), j, path);
    std::map<std::string, T> result;
    for (const auto& [key, element] : j.items()) {
      CodingPath elementPath = appendPath(path, key);
      if (element.is_null()) {
        std::string type(jsonTypeName<T>());
        throw DecodingError::valueNotFound(type, std::move(elementPath),
                                           "Expected " + type + " value but found null instead.");
      }
      result.emplace(key, JsonCodec<T>::decode(element, elementPath));
    }
    return result;
  }
  static Json encode(const std::map<std::string, T>& v) {
    Json object = Json::object();
    for (const auto& [key, element] : v) object[key] = JsonCodec<T>::encode(element);
    return object;
  }
};

template <JsonRecord T>
struct JsonCodec<T> {
  static std::string_view typeName() { return "Dictionary<String, Any>"; }
  static T decode(const JsonValue& j, const CodingPath& path) {
    return T::fromJson(JsonObjectReader(j, path));
  }
  static Json encode(const T& v) {
    Json object = Json::object();
    JsonObjectWriter writer(object);
    v.toJson(writer);
    return object;
  }
};

// ---- documents -------------------------------------------------------------

/// Parses JSON text; invalid JSON (including invalid UTF-8, numbers beyond
/// the range of a double and nesting deeper than maxJsonNesting) fails with
/// "data corrupted" at the top level. Runs in time and stack depth bounded
/// by the text's length and maxJsonNesting, whatever the shape of the text.
JsonValue parseJson(std::string_view text);

template <class T>
T decodeJsonValue(const JsonValue& document) {
  if (document.is_null()) {
    std::string type(jsonTypeName<T>());
    throw DecodingError::valueNotFound(type, {}, "Expected " + type + " value but found null instead.");
  }
  return JsonCodec<T>::decode(document, {});
}

template <class T>
T decodeJson(std::string_view text) {
  return decodeJsonValue<T>(parseJson(text));
}

template <class T>
Json toJson(const T& value) {
  return JsonCodec<T>::encode(value);
}

/// Compact JSON text. Throws JsonEncodingError when the value holds text that
/// is not valid UTF-8.
std::string dumpJson(const Json& value);

template <class T>
std::string encodeJson(const T& value) {
  return dumpJson(toJson(value));
}

/// A value that cannot be written as JSON text.
class JsonEncodingError : public std::exception {
 public:
  explicit JsonEncodingError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace qmz
