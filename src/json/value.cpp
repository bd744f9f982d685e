/*
 * Implements the parts of Value that go beyond reading a field: number conversion, member lookup,
 * the normal form of objects and equality. normalize recurses through arrays and objects and
 * passes each object to normalize_members, which sorts by key and keeps the last of repeated keys.
 * find keeps the last match, so it agrees with that form even on an in-order object that still
 * holds repeats.
 */
#include "json/value.h"

#include <algorithm>

namespace tarnel::json {

double Value::number() const {
  switch (kind_) {
    case Kind::U64:
      return static_cast<double>(u_);
    case Kind::I64:
      return static_cast<double>(i_);
    case Kind::F64:
      return d_;
    default:
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  const Value* found = nullptr;
  for (const auto& m : members_)
    if (m.first == key) found = &m.second;  // the last one wins, as in the normal form
  return found;
}

void Value::normalize_members() {
  // A stable sort keeps repeated keys in text order, so the last of each run is the one to keep.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  // Compacts in place with out never passing i: members b, a, b2 sort to a, b, b2, then b is
  // skipped because b2 follows with the same key, leaving a, b2.
  size_t out = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i + 1].first == members_[i].first) continue;
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

void Value::normalize() {
  if (kind_ == Kind::Array) {
    for (auto& v : items_) v.normalize();
  } else if (kind_ == Kind::Object) {
    normalize_members();
    for (auto& m : members_) m.second.normalize();
  }
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match, so U64 5 and F64 5.0 differ. Objects compare member lists in order, so
  // normalize both sides for a test that ignores order.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.b_ == b.b_;
    case Value::Kind::U64:
      return a.u_ == b.u_;
    case Value::Kind::I64:
      return a.i_ == b.i_;
    case Value::Kind::F64:
      return a.d_ == b.d_;
    case Value::Kind::String:
      return a.s_ == b.s_;
    case Value::Kind::Array:
      return a.items_ == b.items_;
    case Value::Kind::Object:
      return a.members_ == b.members_;
  }
  return false;
}

}  // namespace tarnel::json
