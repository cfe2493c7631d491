#include "protocol/Json.hpp"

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

std::string describeJsonValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::object: return "a dictionary";
    case Json::value_t::array: return "an array";
    default: return "an unsupported value";
  }
}

void throwTypeMismatch(std::string_view expectedType, const Json& found, const CodingPath& path) {
  std::string type(expectedType);
  throw DecodingError::typeMismatch(
      type, path, "Expected to decode " + type + " but found " + describeJsonValue(found) + " instead.");
}

JsonObjectReader::JsonObjectReader(const Json& value, CodingPath path)
    : object_(value), path_(std::move(path)) {
  if (!value.is_object()) throwTypeMismatch("Dictionary<String, Any>", value, path_);
}

const Json* JsonObjectReader::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

bool JsonObjectReader::has(std::string_view key) const {
  const Json* value = find(key);
  return value != nullptr && !value->is_null();
}

void JsonObjectReader::fail(std::string description) const {
  throw DecodingError::dataCorrupted(path_, std::move(description));
}

void JsonObjectReader::fail(std::string_view key, std::string description) const {
  throw DecodingError::dataCorrupted(appendPath(path_, std::string(key)), std::move(description));
}

Uuid JsonCodec<Uuid>::decode(const Json& j, const CodingPath& path) {
  std::string text = JsonCodec<std::string>::decode(j, path);
  if (auto id = Uuid::parse(text)) return *id;
  throw DecodingError::dataCorrupted(path, "Attempted to decode UUID from invalid UUID string.");
}

Date JsonCodec<Date>::decode(const Json& j, const CodingPath& path) {
  std::string text = JsonCodec<std::string>::decode(j, path);
  if (auto date = parseIso8601(text)) return *date;
  throw DecodingError::dataCorrupted(path, "Expected date string to be ISO8601-formatted.");
}

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Besides syntax errors the parser refuses numbers too large for a double
    // with an out-of-range error; both mean the text is not usable JSON.
    throw DecodingError::dataCorrupted({}, "The given data was not valid JSON.", e.what());
  }
}

std::string dumpJson(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::type_error& e) {
    throw JsonEncodingError(e.what());
  }
}

}  // namespace qmz
