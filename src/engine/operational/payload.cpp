/*
 * Holds the JSON helpers shared by the operational parsers and extractors: reading a payload
 * object, narrowing JSON integers to int64, the blank-name test, and exact comparison of JSON
 * numbers of mixed kinds. Mixed comparisons never turn an integer into a double. They first
 * compare the integer with the double's truncated whole part, cast into the integer's own type,
 * and settle a tie by the fraction left over.
 */
#include "engine/operational/payload.h"

#include <cmath>
#include <optional>

#include "base/numeric.h"
#include "json/record.h"
#include "query/text_query.h"

namespace tarnel::engine {

namespace {

// These are 2^63 and 2^64, both exact as doubles. They are the bounds past which casting a
// truncated double to int64 or uint64 would overflow.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// An integer against a double, exactly. `negative` selects i (below zero) or u (zero or above).
int compare_integer_double(bool negative, int64_t i, uint64_t u, double d) {
  // A NaN compares equal to any integer.
  if (std::isnan(d)) return 0;  // no JSON number is NaN
  if (negative) {
    // A negative integer is below any non-negative double. A double below -2^63 is below every
    // int64.
    if (d >= 0) return -1;
    if (d < -kTwo63) return 1;
    // Example: i=-2, d=-2.5 gives t=-2, so the whole parts tie; t > d, so the integer is above and
    // the result is 1.
    const double t = std::trunc(d);
    const int c = three_way(i, static_cast<int64_t>(t));
    if (c != 0) return c;
    return t > d ? 1 : (t < d ? -1 : 0);
  }
  if (d < 0) return 1;
  // A double at or above 2^64 is above every uint64.
  if (d >= kTwo64) return -1;
  const double t = std::trunc(d);
  const int c = three_way(u, static_cast<uint64_t>(t));
  if (c != 0) return c;
  // For d >= 0, t is never above d. Example: u=2, d=2.5 ties on 2, and the fraction makes the
  // integer below, so the result is -1.
  return t < d ? -1 : 0;
}

}  // namespace

std::optional<json::Value> read_payload_object(std::string_view payload_json) {
  auto parsed = json::read<json::Value>(payload_json);
  if (!parsed.ok() || parsed->kind() != json::Value::Kind::Object) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<int64_t> json_integer_i64(const json::Value& v) {
  if (v.kind() == json::Value::Kind::I64) return v.as_i64();
  // A U64 value is narrowed through checked_i64, so a value above INT64_MAX is not returned as an
  // int64.
  if (v.kind() == json::Value::Kind::U64) return base::checked_i64(v.as_u64());
  return std::nullopt;
}

std::optional<int64_t> json_integer_i64(const json::Number& n) {
  if (n.kind == json::Number::Kind::I64) return n.i;
  if (n.kind == json::Number::Kind::U64) return base::checked_i64(n.u);
  return std::nullopt;
}

bool is_blank_name(std::string_view name) {
  return query::text_query::is_white_space_only(name);
}

std::optional<json::Number> json_number(const json::Value& v) {
  json::Number n;
  switch (v.kind()) {
    case json::Value::Kind::U64:
      n.kind = json::Number::Kind::U64;
      n.u = v.as_u64();
      return n;
    case json::Value::Kind::I64:
      n.kind = json::Number::Kind::I64;
      n.i = v.as_i64();
      return n;
    case json::Value::Kind::F64:
      n.kind = json::Number::Kind::F64;
      n.d = v.as_f64();
      return n;
    default:
      return std::nullopt;
  }
}

int compare_json_numbers(const json::Number& a, const json::Number& b) {
  using K = json::Number::Kind;
  if (a.kind == K::F64 && b.kind == K::F64) return three_way(a.d, b.d);
  // Swaps the operands into compare_integer_double's integer-first form and negates the result.
  if (a.kind == K::F64) return -compare_integer_double(b.kind == K::I64, b.i, b.u, a.d);
  if (b.kind == K::F64) return compare_integer_double(a.kind == K::I64, a.i, a.u, b.d);
  if (a.kind != b.kind) return a.kind == K::I64 ? -1 : 1;  // I64 holds only negatives
  return a.kind == K::I64 ? three_way(a.i, b.i) : three_way(a.u, b.u);
}

}  // namespace tarnel::engine
