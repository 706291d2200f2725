#pragma once
#include <array>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

// A JSON object of plain values, as input messages are. Parsing one with
// the general JSON parser costs more than the XTest call it leads to, so
// the common shape has a fast path; every other text goes to the general
// parser, and both give the same values.
struct FlatValue {
  enum class Type { kNull, kBool, kNumber, kString, kOther };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string_view text;  // a String's contents
};

class FlatObject {
 public:
  static constexpr size_t kCapacity = 8;
  // Later members with the same name replace earlier ones.
  const FlatValue* Find(std::string_view key) const;
  bool Add(std::string_view key, const FlatValue& value);
  size_t Count() const { return count_; }
  std::string_view KeyAt(size_t i) const { return keys_[i]; }

 private:
  std::array<std::string_view, kCapacity> keys_{};
  std::array<FlatValue, kCapacity> values_{};
  size_t count_ = 0;
};

// The fast path: text that is one object of at most kCapacity members whose
// names and string values are printable ASCII without escapes and whose
// values are not nested. nullopt for anything else, valid JSON or not.
std::optional<FlatObject> ParseFlatObject(std::string_view text);

// The named members of a parsed JSON object (which must outlive the
// result; at most kCapacity names); nested values become Type::kOther.
// nullopt unless an object.
std::optional<FlatObject> FlattenMembers(const nlohmann::json& object, const std::string_view* keys, size_t count);
