// A JSON value held in memory: the field kind "any JSON value", and the object that a tagged union
// collects before it knows which variant to read.
//
// Numbers keep the kind they were read with: a non-negative integer (U64), a negative integer
// (I64) or anything else (F64). Objects are lists of members; a value read as "any JSON value" has
// them sorted by key with the last of repeated keys kept (see normalize), while a union's collected
// object keeps the text's order and repeats so that the variant reader can refuse them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnel::json {

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value u64(uint64_t u);
  // A non-negative value is stored as U64, so that equal numbers compare equal.
  static Value i64(int64_t i);
  static Value f64(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  // An object in the normal form of "any JSON value": sorted, the last repeated key kept.
  static Value object(std::vector<Member> members);
  static Value object();
  // An object that keeps the members' order and repeats (a union's collected object).
  static Value object_in_order(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool as_bool() const { return b_; }
  uint64_t as_u64() const { return u_; }
  int64_t as_i64() const { return i_; }
  double as_f64() const { return d_; }
  // The number as a double, whatever its kind (0 for non-numbers).
  double number() const;
  const std::string& as_string() const { return s_; }
  std::string& as_string() { return s_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // The member under `key` of an object, or nullptr.
  const Value* find(std::string_view key) const;

  // Sorts every object in this value by key (byte order), keeping the last of repeated keys.
  void normalize();

  friend bool operator==(const Value& a, const Value& b);

 private:
  void normalize_members();

  Kind kind_ = Kind::Null;
  bool b_ = false;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Defined after the class: Member names Value, which must be complete first.
inline Value Value::null() {
  return Value();
}
inline Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
inline Value Value::u64(uint64_t u) {
  Value v;
  v.kind_ = Kind::U64;
  v.u_ = u;
  return v;
}
inline Value Value::i64(int64_t i) {
  if (i >= 0) return u64(static_cast<uint64_t>(i));
  Value v;
  v.kind_ = Kind::I64;
  v.i_ = i;
  return v;
}
inline Value Value::f64(double d) {
  Value v;
  v.kind_ = Kind::F64;
  v.d_ = d;
  return v;
}
inline Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
inline Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
inline Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  v.normalize_members();
  return v;
}
inline Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}
inline Value Value::object_in_order(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

}  // namespace tarnel::json
