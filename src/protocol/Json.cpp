#include "protocol/Json.hpp"

#include <cmath>
#include <limits>

namespace qmz {

DecodingError::DecodingError(Kind kind, std::string expectedType, CodingPath path, std::string key,
                             std::string description, std::string underlyingError)
    : kind_(kind),
      expectedType_(std::move(expectedType)),
      codingPath_(std::move(path)),
      key_(std::move(key)),
      description_(std::move(description)),
      underlyingError_(std::move(underlyingError)) {
  std::string context = "at path '" + joinCodingPath(codingPath_) + "'";
  if (!description_.empty()) {
    std::string_view d = description_;
    if (d.back() == '.') d.remove_suffix(1);
    context += ". ";
    context += d;
  }
  if (!underlyingError_.empty()) context += ". Underlying error: " + underlyingError_;
  context += ".";
  switch (kind_) {
    case Kind::typeMismatch:
      reason_ = "Value was not of type '" + expectedType_ + "' " + context;
      break;
    case Kind::valueNotFound:
      reason_ = "No value found (expected type '" + expectedType_ + "') " + context;
      break;
    case Kind::keyNotFound:
      reason_ = "No such key '" + key_ + "' " + context;
      break;
    case Kind::dataCorrupted:
      reason_ = "Data corrupted " + context;
      break;
  }
}

DecodingError DecodingError::typeMismatch(std::string expectedType, CodingPath path,
                                          std::string description) {
  return {Kind::typeMismatch, std::move(expectedType), std::move(path), {}, std::move(description), {}};
}

DecodingError DecodingError::valueNotFound(std::string expectedType, CodingPath path,
                                           std::string description) {
  return {Kind::valueNotFound, std::move(expectedType), std::move(path), {}, std::move(description), {}};
}

DecodingError DecodingError::keyNotFound(std::string key, CodingPath path, std::string description) {
  return {Kind::keyNotFound, {}, std::move(path), std::move(key), std::move(description), {}};
}

DecodingError DecodingError::dataCorrupted(CodingPath path, std::string description,
                                           std::string underlyingError) {
  return {Kind::dataCorrupted, {}, std::move(path), {}, std::move(description), std::move(underlyingError)};
}

std::string joinCodingPath(const CodingPath& path) {
  std::string joined;
  for (const auto& component : path) {
    if (!joined.empty()) joined.push_back('.');
    joined += component;
  }
  return joined;
}

CodingPath appendPath(const CodingPath& path, std::string component) {
  CodingPath result = path;
  result.push_back(std::move(component));
  return result;
}

std::string describeJsonValue(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return "bool";
    case JsonValue::value_t::string: return "a string";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float: return "a number";
    case JsonValue::value_t::object: return "a dictionary";
    case JsonValue::value_t::array: return "an array";
    default: return "an unsupported value";
  }
}

void throwTypeMismatch(std::string_view expectedType, const JsonValue& found, const CodingPath& path) {
  std::string type(expectedType);
  throw DecodingError::typeMismatch(
      type, path, "Expected to decode " + type + " but found " + describeJsonValue(found) + " instead.");
}

JsonObjectReader::JsonObjectReader(const JsonValue& value, CodingPath path)
    : object_(value), path_(std::move(path)) {
  if (!value.is_object()) throwTypeMismatch("Dictionary<String, Any>", value, path_);
}

const JsonValue* JsonObjectReader::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

bool JsonObjectReader::has(std::string_view key) const {
  const JsonValue* value = find(key);
  return value != nullptr && !value->is_null();
}

void JsonObjectReader::fail(std::string description) const {
  throw DecodingError::dataCorrupted(path_, std::move(description));
}

void JsonObjectReader::fail(std::string_view key, std::string description) const {
  throw DecodingError::dataCorrupted(appendPath(path_, std::string(key)), std::move(description));
}

Uuid JsonCodec<Uuid>::decode(const JsonValue& j, const CodingPath& path) {
  std::string text = JsonCodec<std::string>::decode(j, path);
  if (auto id = Uuid::parse(text)) return *id;
  throw DecodingError::dataCorrupted(path, "Attempted to decode UUID from invalid UUID string.");
}

Date JsonCodec<Date>::decode(const JsonValue& j, const CodingPath& path) {
  std::string text = JsonCodec<std::string>::decode(j, path);
  if (auto date = parseIso8601(text)) return *date;
  throw DecodingError::dataCorrupted(path, "Expected date string to be ISO8601-formatted.");
}

namespace {

[[noreturn]] void throwInvalidJson(std::string underlyingError) {
  throw DecodingError::dataCorrupted({}, "The given data was not valid JSON.", std::move(underlyingError));
}

/// Builds a document from the parser's events without recursion, refusing
/// nesting beyond maxJsonNesting. The parser itself keeps an explicit stack,
/// so neither stack nor time depends on the shape of hostile input.
class BoundedDocumentBuilder final : public nlohmann::json_sax<JsonValue> {
 public:
  explicit BoundedDocumentBuilder(JsonValue& root) : root_(root) {}

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return place(value); }
  bool number_unsigned(number_unsigned_t value) override { return place(value); }
  bool number_float(number_float_t value, const string_t& text) override {
    // An integer literal only arrives here when it does not fit in 64 bits.
    // Just below the smallest 64-bit integer it rounds to exactly -2^63,
    // which would then read as that integer; keep it outside the range.
    constexpr double int64Min = -9223372036854775808.0;
    if (value == int64Min && text.find_first_of(".eE") == string_t::npos) {
      value = std::nextafter(int64Min, -std::numeric_limits<double>::infinity());
    }
    return place(value);
  }
  bool string(string_t& value) override { return place(std::move(value)); }
  bool binary(binary_t&) override { throwInvalidJson("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(JsonValue::object()); }
  bool key(string_t& key) override {
    // A repeated key keeps its last value.
    slot_ = &open_.back()->get_ref<JsonValue::object_t&>()[key];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Besides syntax errors the parser refuses numbers too large for a
    // double with an out-of-range error; both mean the text is not usable.
    throwInvalidJson(e.what());
  }

 private:
  /// Puts a value where the document expects the next one; returns it.
  JsonValue* put(JsonValue value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<JsonValue::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool place(JsonValue value) {
    put(std::move(value));
    return true;
  }
  bool open(JsonValue container) {
    if (open_.size() >= maxJsonNesting) {
      throwInvalidJson("Arrays and dictionaries nest deeper than " + std::to_string(maxJsonNesting) +
                       " levels");
    }
    // Only the innermost open container grows, so pointers to the enclosing
    // ones stay valid.
    open_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  JsonValue& root_;                // the document being built
  std::vector<JsonValue*> open_;   // containers still open, outermost first
  JsonValue* slot_ = nullptr;      // the member named by the last key
};

}  // namespace

JsonValue parseJson(std::string_view text) {
  JsonValue document;
  BoundedDocumentBuilder builder(document);
  JsonValue::sax_parse(text.begin(), text.end(), &builder);
  // The parser takes a NUL byte for the end of the text, so whatever follows
  // one after a complete value would pass unread. A NUL anywhere before the
  // value's end has already been refused.
  if (text.find('\0') != std::string_view::npos) {
    throwInvalidJson("syntax error: a NUL byte follows the JSON value");
  }
  return document;
}

Json orderedJson(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::object: {
      Json object = Json::object();
      // The source keys are unique: append without the ordered map's
      // linear search for an existing key.
      auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
          object.get_ref<Json::object_t&>());
      members.reserve(value.size());
      for (const auto& [key, member] : value.items()) members.emplace_back(key, orderedJson(member));
      return object;
    }
    case JsonValue::value_t::array: {
      Json array = Json::array();
      for (const auto& element : value) array.push_back(orderedJson(element));
      return array;
    }
    case JsonValue::value_t::string: return value.get_ref<const std::string&>();
    case JsonValue::value_t::boolean: return value.get<bool>();
    case JsonValue::value_t::number_integer: return value.get<std::int64_t>();
    case JsonValue::value_t::number_unsigned: return value.get<std::uint64_t>();
    case JsonValue::value_t::number_float: return value.get<double>();
    default: return nullptr;
  }
}

Json JsonCodec<double>::encode(double v) {
  if (!std::isfinite(v)) throw JsonEncodingError("a number that is not finite has no JSON form");
  return v;
}

std::string dumpJson(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::type_error& e) {
    throw JsonEncodingError(e.what());
  }
}

}  // namespace qmz
