/*
 * Provides the error texts and small stream readers used by the record templates. `take_integer`
 * and `content_number` turn a parsed Number, or a collected Value, into a range-checked integer.
 * The `read_*_stream` functions peek at the next byte and either read the expected scalar or hand
 * off to `invalid_type` to describe what is there instead. Every failure is recorded through the
 * Reader's `fail` or `fail_content`, so the first error stands.
 */
#include "json/record.h"

#include <cmath>
#include <limits>

namespace tarnel::json::detail {

// Gives "struct Name", or for a variant "struct variant Name::Tag" with the tag passed through
// `camel_case`.
std::string Expect::text() const {
  std::string out = variant ? "struct variant " : "struct ";
  out += name;
  if (variant) {
    out += "::";
    out += camel_case(tag);
  }
  return out;
}

std::string Expect::with_len(size_t n) const {
  // The noun agrees with the count: n = 1 gives "with 1 element", and n = 2 gives "with 2
  // elements".
  return text() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

bool take_integer(Reader& r, const Number& n, bool is_signed, int64_t min, uint64_t max,
                  std::string_view expected, size_t offset, int64_t& out_signed,
                  uint64_t& out_unsigned) {
  // `in_range` stays false for F64, so a float is always refused here.
  bool in_range = false;
  ErrorCode code = ErrorCode::InvalidValue;
  switch (n.kind) {
    case Number::Kind::U64:
      // For U64 only the upper bound is checked, and both outputs are filled.
      in_range = n.u <= max;
      out_unsigned = n.u;
      out_signed = static_cast<int64_t>(n.u);
      break;
    case Number::Kind::I64:
      // A negative integer fails for an unsigned field no matter what `min` is; only `out_signed`
      // is written.
      in_range = is_signed && n.i >= min;
      out_signed = n.i;
      break;
    case Number::Kind::F64:
      // An integer past 64 bits is out of range, as a smaller one past the field's range is.
      if (n.big_integer.empty()) code = ErrorCode::InvalidType;
      break;
  }
  if (in_range) return true;
  std::string message = code == ErrorCode::InvalidType ? "invalid type: " : "invalid value: ";
  message += describe_number(n);
  message += ", expected ";
  message += expected;
  // An offset of -1 marks a number taken from a union's collected object, so the error is placed
  // just past that object.
  if (offset == static_cast<size_t>(-1)) return r.fail_content(code, std::move(message));
  return r.fail(code, std::move(message), offset);
}

// Non-number kinds return false so that the caller can report a type error; `big_integer` is left
// empty.
bool content_number(const Value& v, Number& n) {
  switch (v.kind()) {
    case Value::Kind::U64:
      n.kind = Number::Kind::U64;
      n.u = v.as_u64();
      return true;
    case Value::Kind::I64:
      n.kind = Number::Kind::I64;
      n.i = v.as_i64();
      return true;
    case Value::Kind::F64:
      n.kind = Number::Kind::F64;
      n.d = v.as_f64();
      return true;
    default:
      return false;
  }
}

bool fail_content_type(Reader& r, const Value& v, std::string_view expected) {
  std::string message = "invalid type: ";
  message += describe_content(v);
  message += ", expected ";
  message += expected;
  return r.fail_content(ErrorCode::InvalidType, std::move(message));
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string unknown_variant(std::string_view name, const std::string_view* names, size_t count) {
  return "unknown variant `" + std::string(name) + "`, expected " + one_of(names, count);
}

std::string unknown_field(std::string_view name, const std::string_view* names, size_t count) {
  return "unknown field `" + std::string(name) + "`, expected " + one_of(names, count);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string no_untagged_variant(std::string_view name) {
  return "data did not match any variant of untagged enum " + std::string(name);
}

std::string elements_in_sequence(size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

bool read_string_stream(Reader& r, std::string& out) {
  if (r.peek_ws() != '"') return r.invalid_type("a string");
  return r.read_string(out);
}

bool read_bool_stream(Reader& r, bool& out) {
  int c = r.peek_ws();
  if (c == 't') {
    r.bump();
    // `out` is set before the rest of the literal is checked; on failure the caller sees false and
    // must ignore it.
    out = true;
    return r.read_literal("rue");
  }
  if (c == 'f') {
    r.bump();
    out = false;
    return r.read_literal("alse");
  }
  return r.invalid_type("a boolean");
}

bool read_number_stream(Reader& r, Number& n, std::string_view expected) {
  int c = r.peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) return r.read_number(n);
  return r.invalid_type(expected);
}

// The caller has peeked 'n'; this consumes it and checks "ull".
bool read_null_stream(Reader& r) {
  r.bump();
  return r.read_literal("ull");
}

float narrow_to_f32(double d) {
  // Beyond the largest float (past the midpoint to the next power of two) the value is an
  // infinity of the same sign; converting such a double directly would be undefined.
  constexpr double kLimit = 0x1.ffffffp127;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // At or above the midpoint the result is infinity. Below it, `static_cast` rounds to the nearest
  // float, for example FLT_MAX.
  if (d >= kLimit) return std::numeric_limits<float>::infinity();
  if (d <= -kLimit) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace tarnel::json::detail
