#include "input/flat_json.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

const FlatValue* FlatObject::Find(std::string_view key) const {
  for (size_t i = count_; i-- > 0;)
    if (keys_[i] == key) return &values_[i];
  return nullptr;
}

bool FlatObject::Add(std::string_view key, const FlatValue& value) {
  if (count_ == kCapacity) return false;
  keys_[count_] = key;
  values_[count_] = value;
  ++count_;
  return true;
}

namespace {

// Short decimals ("0.427083", "120", "-1.5") exactly: with at most 15
// digits the digits form an exact integer and 10^k is exact for k <= 22, so
// one IEEE division rounds correctly, as from_chars would. nullopt for
// anything longer or with an exponent.
std::optional<double> QuickDecimal(const char* p, const char* end) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  uint64_t digits = 0;
  int count = 0, fraction = 0;
  bool inFraction = false;
  for (; p < end; ++p) {
    if (*p == '.') {
      inFraction = true;
      continue;
    }
    if (*p < '0' || *p > '9' || ++count > 15) return std::nullopt;
    digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    if (inFraction) ++fraction;
  }
  double value = static_cast<double>(digits) / kPowers[fraction];
  return negative ? -value : value;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }
  bool Take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }

  std::optional<std::string_view> String() {
    if (!Take('"')) return std::nullopt;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;  // escapes, controls, UTF-8
      ++p_;
    }
    if (p_ == end_) return std::nullopt;
    std::string_view s(start, static_cast<size_t>(p_ - start));
    ++p_;
    return s;
  }

  // JSON number grammar, then the correctly rounded double.
  std::optional<double> Number() {
    const char* start = p_;
    Take('-');
    if (Take('0')) {
    } else if (Digit()) {
      while (Digit()) {
      }
    } else {
      return std::nullopt;
    }
    if (Take('.')) {
      if (!Digit()) return std::nullopt;
      while (Digit()) {
      }
    }
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digit()) return std::nullopt;
      while (Digit()) {
      }
    }
    if (auto quick = QuickDecimal(start, p_)) return quick;
    double value = 0;
    auto [ptr, ec] = std::from_chars(start, p_, value);
    // Out of range (huge or tiny): the general parser decides.
    if (ec != std::errc() || ptr != p_) return std::nullopt;
    return value;
  }

  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

 private:
  bool Digit() {
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      ++p_;
      return true;
    }
    return false;
  }
  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<FlatObject> ParseFlatObject(std::string_view text) {
  Scanner s(text);
  FlatObject object;
  s.SkipSpace();
  if (!s.Take('{')) return std::nullopt;
  s.SkipSpace();
  if (!s.Take('}')) {
    for (;;) {
      s.SkipSpace();
      auto key = s.String();
      if (!key) return std::nullopt;
      s.SkipSpace();
      if (!s.Take(':')) return std::nullopt;
      s.SkipSpace();
      FlatValue value;
      char c = s.Peek();
      if (c == '"') {
        auto str = s.String();
        if (!str) return std::nullopt;
        value.type = FlatValue::Type::kString;
        value.text = *str;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = s.Number();
        if (!n) return std::nullopt;
        value.type = FlatValue::Type::kNumber;
        value.number = *n;
      } else if (s.Word("true")) {
        value.type = FlatValue::Type::kBool;
        value.boolean = true;
      } else if (s.Word("false")) {
        value.type = FlatValue::Type::kBool;
      } else if (s.Word("null")) {
        value.type = FlatValue::Type::kNull;
      } else {
        return std::nullopt;
      }
      if (!object.Add(*key, value)) return std::nullopt;
      s.SkipSpace();
      if (s.Take(',')) continue;
      if (s.Take('}')) break;
      return std::nullopt;
    }
  }
  s.SkipSpace();
  if (!s.AtEnd()) return std::nullopt;
  return object;
}

std::optional<FlatObject> FlattenMembers(const nlohmann::json& object, const std::string_view* keys, size_t count) {
  if (!object.is_object()) return std::nullopt;
  FlatObject flat;
  for (size_t i = 0; i < count; ++i) {
    auto it = object.find(keys[i]);
    if (it == object.end()) continue;
    FlatValue v;
    if (it->is_string()) {
      v.type = FlatValue::Type::kString;
      v.text = it->get_ref<const std::string&>();
    } else if (it->is_number()) {
      v.type = FlatValue::Type::kNumber;
      v.number = it->get<double>();
    } else if (it->is_boolean()) {
      v.type = FlatValue::Type::kBool;
      v.boolean = it->get<bool>();
    } else if (it->is_null()) {
      v.type = FlatValue::Type::kNull;
    } else {
      v.type = FlatValue::Type::kOther;
    }
    flat.Add(keys[i], v);
  }
  return flat;
}
