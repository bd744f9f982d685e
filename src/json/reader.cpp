/*
 * Parses JSON text in one forward pass, moving `pos_` through the bytes. The scalar readers
 * (strings, numbers, literals) consume one token each, while `to_next_item` handles the separators
 * for `next_element` and `next_key`. `skip_value` and `read_value` recurse through `enter`/`leave`
 * to check or build whole values, and `invalid_type` reads the offending value only so that it can
 * name it in a message. Every failure goes through `fail`, which keeps the first error.
 * `take_error` later turns that byte offset into a line and column by scanning the text up to it.
 */
#include "json/reader.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "json/number.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnel::json {
namespace {

inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for any byte that is not a hex digit, which `read_hex4` turns into InvalidEscape.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character each short escape stands for (0: not a short escape; \\u is read apart).
constexpr auto kShortEscape = [] {
  // The table starts zeroed, so 'u' and every byte that is not an escape letter map to 0, and
  // `scan_string` sends those cases on to `read_escape`.
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Length of the run of plain string bytes (not '"', '\\' or a control character) at `p`.
inline size_t plain_run(const char* p, size_t avail) {
  size_t i = 0;
#if defined(__SSE2__)
  // SSE2 path: tests 16 bytes per step for a quote, a backslash or a control byte, and leaves
  // fewer than 16 trailing bytes to the byte loop.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (i + 16 <= avail) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // `max_epu8(v, 0x1F) == 0x1F` holds exactly when the unsigned byte is at most 0x1F. The
    // comparison is unsigned, so UTF-8 bytes at 0x80 and above are never flagged.
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
    int mask = _mm_movemask_epi8(hit);
    // Movemask sets one bit per byte in text order, so the lowest set bit is the first stopping
    // byte. For example, mask 0b1000 means byte 3, and the result is i + 3.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  // Handles the tail shorter than one block, or the whole input when SSE2 is unavailable.
  while (i < avail) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return i;
}

}  // namespace

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64:
      // A negative or over-64-bit integer kept as F64 is described with its own digits, so
      // "-9223372036854775809" reads as an integer and not as a rounded float.
      if (!n.big_integer.empty()) return "integer `" + std::string(n.big_integer) + "`";
      return "floating point `" + f64_text(n.d) + "`";
  }
  return {};
}

std::string describe_content(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "unit value";
    case Value::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::U64:
      return "integer `" + std::to_string(v.as_u64()) + "`";
    case Value::Kind::I64:
      return "integer `" + std::to_string(v.as_i64()) + "`";
    case Value::Kind::F64:
      return "floating point `" + f64_text(v.as_f64()) + "`";
    case Value::Kind::String:
      return "string " + quoted(v.as_string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return {};
}

// All error helpers end here. The offset is clamped to the text length so that `take_error` never
// scans past the end.
bool Reader::fail(ErrorCode code, std::string message, size_t offset) {
  // Callers unwinding after a nested failure may report again; those later errors are dropped.
  if (failed_) return false;  // the first error stands
  failed_ = true;
  code_ = code;
  message_ = std::move(message);
  offset_ = offset > n_ ? n_ : offset;
  return false;
}

Error Reader::take_error() {
  Error e;
  e.code = code_;
  // An empty message means a plain syntax error, whose text comes from `syntax_text` for the code.
  e.message = message_.empty() ? std::string(syntax_text(code_)) : std::move(message_);
  if (positions_) {
    // The line counts the line breaks before the place; the column counts the bytes between the
    // last of them and the place.
    size_t line_start = 0;
    uint64_t line = 1;
    for (size_t i = 0; i < offset_; ++i) {
      if (p_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    e.line = line;
    e.column = offset_ - line_start;
  }
  return e;
}

// The separator step shared by objects and arrays: at `close` the container ends (0); otherwise
// a comma is required before every item but the first (failures as the container's codes, -1);
// then `c` holds the first character of the item (1).
int Reader::to_next_item(bool& first, int close, ErrorCode eof, ErrorCode expected, int& c) {
  c = peek_ws();
  // The closing byte ends the container even after a comma. The caller then sees it in `c` only on
  // the comma path, which lets `next_key`/`next_element` report TrailingComma.
  if (c == close) return 0;
  // A comma is consumed only between items. A leading comma on the first item falls through to the
  // `first` branch and comes back as `c` == ',', which the callers reject as a bad key or value.
  if (c == ',' && !first) {
    bump();
    c = peek_ws();
  } else if (c < 0) {
    fail_peek(eof);
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek(expected);
    return -1;
  }
  return 1;
}

int Reader::next_key(bool& first, std::string_view& key) {
  int c;
  int step = to_next_item(first, '}', ErrorCode::EofWhileParsingObject,
                          ErrorCode::ExpectedObjectCommaOrEnd, c);
  if (step <= 0) return step;
  // The key view may point into `scratch_` when the key had escapes, so it lasts only until the
  // next string is read.
  if (c == '"') return read_string_view(key) ? 1 : -1;
  if (c == '}') {
    fail_peek(ErrorCode::TrailingComma);
  } else if (c < 0) {
    fail_peek(ErrorCode::EofWhileParsingValue);
  } else {
    fail_peek(ErrorCode::KeyMustBeAString);
  }
  return -1;
}

bool Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    bump();
    return true;
  }
  // `fail_peek` places the error just past the byte that should have been the colon.
  return fail_peek(c < 0 ? ErrorCode::EofWhileParsingObject : ErrorCode::ExpectedColon);
}

int Reader::next_element(bool& first) {
  int c;
  int step = to_next_item(first, ']', ErrorCode::EofWhileParsingList,
                          ErrorCode::ExpectedListCommaOrEnd, c);
  if (step <= 0) return step;
  // Here `]` can only follow a consumed comma (the step-0 case returned earlier), so "[1,]" is a
  // trailing comma.
  if (c == ']') {
    fail_peek(ErrorCode::TrailingComma);
    return -1;
  }
  if (c < 0) {
    fail_peek(ErrorCode::EofWhileParsingValue);
    return -1;
  }
  return 1;
}

// Used once a fixed number of elements were read: "[1,2]" succeeds, "[1,2,]" is a trailing comma,
// and "[1,2,3]" is trailing characters.
bool Reader::end_exact_array() {
  int c = peek_ws();
  if (c == ']') {
    bump();
    return true;
  }
  if (c == ',') {
    bump();
    return fail_peek(peek_ws() == ']' ? ErrorCode::TrailingComma : ErrorCode::TrailingCharacters);
  }
  return fail_peek(c < 0 ? ErrorCode::EofWhileParsingList : ErrorCode::TrailingCharacters);
}

bool Reader::read_hex4(uint32_t& out) {
  // With fewer than four bytes left, the position jumps to the end so that the EOF error points at
  // the end of the text.
  if (n_ - pos_ < 4) {
    pos_ = n_;
    return fail_here(ErrorCode::EofWhileParsingString);
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    // The position advances before the check, so an InvalidEscape points just past the bad hex
    // digit. Example: "00e9" builds 0xE9 one nibble at a time.
    int h = hex_value(static_cast<unsigned char>(p_[pos_++]));
    if (h < 0) return fail_here(ErrorCode::InvalidEscape);
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out = v;
  return true;
}

// At the backslash. With `out` null the escape is only checked (a skipped value), and then a
// lone surrogate is let through: nothing is made of the text.
bool Reader::read_escape(std::string* out, bool validate_surrogates) {
  // Steps over the backslash; `pos_` then reads the escape letter.
  ++pos_;
  if (pos_ >= n_) return fail_here(ErrorCode::EofWhileParsingString);
  char c = p_[pos_++];
  char plain;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      uint32_t n;
      if (!read_hex4(n)) return false;
      // When not validating, only the four hex digits are checked and no code point is formed.
      if (!validate_surrogates) return true;
      // A low surrogate with no high surrogate before it fails.
      if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(ErrorCode::LoneLeadingSurrogate);
      if (n >= 0xD800 && n <= 0xDBFF) {
        if (pos_ >= n_) return fail_here(ErrorCode::EofWhileParsingString);
        if (p_[pos_++] != '\\') return fail_here(ErrorCode::UnexpectedEndOfHexEscape);
        if (pos_ >= n_) return fail_here(ErrorCode::EofWhileParsingString);
        if (p_[pos_++] != 'u') return fail_here(ErrorCode::UnexpectedEndOfHexEscape);
        uint32_t n2;
        if (!read_hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(ErrorCode::LoneLeadingSurrogate);
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      }
      if (out) base::utf8::append(*out, n);
      return true;
    }
    default:
      return fail_here(ErrorCode::InvalidEscape);
  }
  // With `out` null, the escape has only been checked.
  if (out) *out += plain;
  return true;
}

// At the opening quote. Fills `out` or `view` (or neither, to only check the string).
bool Reader::scan_string(std::string* out, std::string_view* view, bool validate_surrogates) {
  // Steps over the opening quote; `start` marks the first content byte for views and copies.
  ++pos_;
  size_t start = pos_;
  size_t run = plain_run(p_ + pos_, n_ - pos_);
  pos_ += run;
  if (pos_ < n_ && p_[pos_] == '"') {
    // The common case: no escapes.
    if (view) *view = std::string_view(p_ + start, run);
    if (out) out->assign(p_ + start, run);
    ++pos_;
    return true;
  }
  // Unescaped text needs owned storage, so a view request decodes into `scratch_`. That is why a
  // view lasts only until the next string is read.
  std::string* dest = out;
  if (view) {
    scratch_.clear();
    dest = &scratch_;
  }
  // Copies the plain prefix that came before the first escape or stopping byte.
  if (dest) dest->assign(p_ + start, run);
  for (;;) {
    if (pos_ >= n_) return fail_here(ErrorCode::EofWhileParsingString);
    unsigned char c = static_cast<unsigned char>(p_[pos_]);
    if (c == '"') {
      ++pos_;
      if (view) *view = scratch_;
      return true;
    }
    if (c == '\\') {
      // The short escapes are the common ones (a quote inside a JSON-holding text): handled here.
      char plain = pos_ + 1 < n_ ? kShortEscape[static_cast<unsigned char>(p_[pos_ + 1])] : 0;
      if (plain != 0) {
        if (dest) dest->push_back(plain);
        pos_ += 2;
      } else if (!read_escape(dest, validate_surrogates || dest != nullptr)) {
        return false;
      }
    } else {
      ++pos_;  // a raw control character: the place is just past it
      return fail_here(ErrorCode::ControlCharacterInString);
    }
    // Continues with the next plain run after the escape, appending it when text is being built.
    size_t more = plain_run(p_ + pos_, n_ - pos_);
    if (dest) dest->append(p_ + pos_, more);
    pos_ += more;
  }
}

bool Reader::read_string(std::string& out) {
  return scan_string(&out, nullptr, true);
}

bool Reader::read_string_view(std::string_view& out) {
  return scan_string(nullptr, &out, true);
}

bool Reader::read_literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= n_) return fail_here(ErrorCode::EofWhileParsingValue);
    // The position advances before the comparison, so for "nul!" the ExpectedIdent error points
    // just past '!'.
    if (p_[pos_++] != expected) return fail_here(ErrorCode::ExpectedIdent);
  }
  return true;
}

// The caller has peeked a '-' or digit, so `p_[pos_]` exists. Only the integer digits are
// accumulated; the float value comes from `from_chars` over the whole validated token.
bool Reader::read_number(Number& out, bool convert) {
  const size_t start = pos_;
  bool negative = false;
  if (p_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n_) return fail_here(ErrorCode::EofWhileParsingValue);
  char first = p_[pos_++];
  uint64_t significand = 0;
  bool overflow = false;       // more integer digits than 64 bits hold: read as a float
  bool nonzero_digit = false;  // any significant digit seen, for exponent overflow and underflow
  int magnitude = 0;           // decimal place of the first significant digit (from the point)
  if (first == '0') {
    // A leading zero may not be followed by a digit: "012" fails, placed just past the '1'.
    if (pos_ < n_ && is_digit(p_[pos_])) return fail_peek(ErrorCode::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    nonzero_digit = true;
    magnitude = 1;
    while (pos_ < n_ && is_digit(p_[pos_])) {
      uint64_t digit = static_cast<uint64_t>(p_[pos_] - '0');
      // significand * 10 + digit fits exactly when significand <= (max - digit) / 10. For example,
      // 18446744073709551615 fits and ...616 overflows; after that, significand stops changing and
      // the integer becomes a float.
      if (!overflow && significand > (std::numeric_limits<uint64_t>::max() - digit) / 10)
        overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      // `magnitude` is the power-of-ten place of the first significant digit plus one: "123" gives
      // 3.
      ++magnitude;
      ++pos_;
    }
  } else {
    return fail_here(ErrorCode::InvalidNumber);
  }
  bool is_float_syntax = false;  // a fraction or an exponent
  if (pos_ < n_ && p_[pos_] == '.') {
    is_float_syntax = true;
    ++pos_;
    size_t digits = 0;
    while (pos_ < n_ && is_digit(p_[pos_])) {
      // Leading fractional zeros lower `magnitude` until a nonzero digit appears: "0.001" gives
      // -2.
      if (!nonzero_digit) {
        if (p_[pos_] != '0')
          nonzero_digit = true;
        else
          --magnitude;
      }
      ++digits;
      ++pos_;
    }
    // "1." with nothing after the dot is an EOF at the end of the text, and InvalidNumber
    // otherwise.
    if (digits == 0)
      return fail_peek(pos_ < n_ ? ErrorCode::InvalidNumber : ErrorCode::EofWhileParsingValue);
  }
  bool exponent_overflow = false;
  int64_t exponent = 0;
  if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    is_float_syntax = true;
    ++pos_;
    bool negative_exponent = false;
    if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) negative_exponent = p_[pos_++] == '-';
    if (pos_ >= n_) return fail_here(ErrorCode::EofWhileParsingValue);
    if (!is_digit(p_[pos_++])) return fail_here(ErrorCode::InvalidNumber);
    // The exponent needs at least one digit; its first digit seeds the value.
    exponent = p_[pos_ - 1] - '0';
    while (pos_ < n_ && is_digit(p_[pos_])) {
      ++pos_;
      // After overflow, the remaining digits are still consumed for syntax but no longer
      // accumulated. Each step checks against the 32-bit limit, so the 64-bit value cannot wrap.
      if (exponent_overflow) continue;
      exponent = exponent * 10 + (p_[pos_ - 1] - '0');
      if (exponent > std::numeric_limits<int32_t>::max()) {
        // An exponent beyond any float: infinite unless the digits are all zero or it is negative.
        if (convert && nonzero_digit && !negative_exponent)
          return fail_here(ErrorCode::NumberOutOfRange);
        // Reached only when the value is zero, the exponent is negative or `convert` is off; the
        // result is later set to a signed zero.
        exponent_overflow = true;
      }
    }
    if (negative_exponent) exponent = -exponent;
  }
  // Syntax-only mode leaves `out` untouched.
  if (!convert) return true;
  const bool is_float = overflow || is_float_syntax;
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u = significand;
      return true;
    }
    // The bound 2^63 admits INT64_MIN: `0 - significand` wraps in unsigned arithmetic, and the
    // cast gives -9223372036854775808.
    if (significand != 0 && significand <= (uint64_t{1} << 63)) {
      out.kind = Number::Kind::I64;
      out.i = static_cast<int64_t>(0 - significand);
      return true;
    }
    // -0 and negative integers below the signed range are floats.
  }
  out.kind = Number::Kind::F64;
  // Here an integer is past 64 bits, or negative past the signed range, or -0 (a float).
  const bool big = !is_float_syntax && (overflow || (negative && significand != 0));
  // The kept text includes the minus sign and points into the input, so it lasts only as long as
  // the text does.
  out.big_integer = big ? std::string_view(p_ + start, pos_ - start) : std::string_view();
  // Reached only for a zero value or a negative exponent, both of which give a signed zero.
  if (exponent_overflow) {
    out.d = negative ? -0.0 : 0.0;
    return true;
  }
  double d = 0;
  // Parses without the sign, and the sign is applied afterwards, so "-0.0" and underflowing
  // negatives keep their negative zero.
  auto r = std::from_chars(p_ + start + (negative ? 1 : 0), p_ + pos_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is an error; too small is zero.
    if (nonzero_digit && magnitude + exponent > 0) return fail_here(ErrorCode::NumberOutOfRange);
    d = 0;
  } else if (r.ec != std::errc()) {
    return fail_here(ErrorCode::InvalidNumber);
  }
  out.d = negative ? -d : d;
  return true;
}

// Scalars are read in full so the place falls just past them, while for '[' or '{' the position
// stays at the bracket. A syntax error inside the scalar is reported instead of the type error.
bool Reader::invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string what;
  switch (c) {
    case -1:
      return fail_peek(ErrorCode::EofWhileParsingValue);
    case 'n':
      bump();
      if (!read_literal("ull")) return false;
      what = "null";
      break;
    case 't':
      bump();
      if (!read_literal("rue")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      bump();
      if (!read_literal("alse")) return false;
      what = "boolean `false`";
      break;
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      what = "string " + quoted(s);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        what = describe_number(n);
        break;
      }
      // Any other byte cannot start a value.
      return fail_peek(ErrorCode::ExpectedValue);
  }
  std::string message = "invalid type: ";
  message += what;
  message += ", expected ";
  message += expected;
  return fail(ErrorCode::InvalidType, std::move(message), pos_);
}

bool Reader::skip_value() {
  int c = peek_ws();
  switch (c) {
    case -1:
      return fail_peek(ErrorCode::EofWhileParsingValue);
    case 'n':
      bump();
      return read_literal("ull");
    case 't':
      bump();
      return read_literal("rue");
    case 'f':
      bump();
      return read_literal("alse");
    case '"':
      // Strings are only checked, with no output and no surrogate pairing; object keys still go
      // through `next_key`, which validates surrogates.
      return scan_string(nullptr, nullptr, false);
    case '[': {
      if (!enter()) return false;
      bump();
      bool first = true;
      for (;;) {
        int st = next_element(first);
        if (st < 0) return false;
        if (st == 0) break;
        if (!skip_value()) return false;
      }
      // `next_element` returned 0 at the `]` without consuming it; this steps over it.
      bump();
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      bump();
      bool first = true;
      std::string_view key;
      for (;;) {
        int st = next_key(first, key);
        if (st < 0) return false;
        if (st == 0) break;
        if (!colon() || !skip_value()) return false;
      }
      bump();
      leave();
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        // Only the syntax matters here: the digits are checked, not converted, so a number too
        // large for a float is well-formed JSON that is skipped without complaint.
        Number n;
        return read_number(n, false);
      }
      return fail_peek(ErrorCode::ExpectedValue);
  }
}

bool Reader::read_value(Value& out, bool normalize) {
  return read_value_inner(out, normalize);
}

bool Reader::read_value_inner(Value& out, bool normalize) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return fail_peek(ErrorCode::EofWhileParsingValue);
    case 'n':
      bump();
      if (!read_literal("ull")) return false;
      out = Value::null();
      return true;
    case 't':
      bump();
      if (!read_literal("rue")) return false;
      out = Value::boolean(true);
      return true;
    case 'f':
      bump();
      if (!read_literal("alse")) return false;
      out = Value::boolean(false);
      return true;
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      out = Value::string(std::move(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      bump();
      std::vector<Value> items;
      bool first = true;
      for (;;) {
        int st = next_element(first);
        if (st < 0) return false;
        if (st == 0) break;
        // Each element is built in place at the back of the vector. On failure the partial vector
        // is simply dropped.
        items.emplace_back();
        if (!read_value_inner(items.back(), normalize)) return false;
      }
      bump();
      leave();
      out = Value::array(std::move(items));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      bump();
      std::vector<Value::Member> members;
      bool first = true;
      std::string_view key;
      for (;;) {
        int st = next_key(first, key);
        if (st < 0) return false;
        if (st == 0) break;
        // The key is copied at once because its view may live in `scratch_`, which the value's own
        // strings overwrite.
        members.emplace_back(std::string(key), Value());
        if (!colon() || !read_value_inner(members.back().second, normalize)) return false;
      }
      bump();
      leave();
      out = normalize ? Value::object(std::move(members))
                      : Value::object_in_order(std::move(members));
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        // A big integer comes back as F64 and keeps only its double value here; its text form is
        // dropped.
        switch (n.kind) {
          case Number::Kind::U64:
            out = Value::u64(n.u);
            break;
          case Number::Kind::I64:
            out = Value::i64(n.i);
            break;
          case Number::Kind::F64:
            out = Value::f64(n.d);
            break;
        }
        return true;
      }
      return fail_peek(ErrorCode::ExpectedValue);
  }
}

bool Reader::finish() {
  // Any non-space byte after the value is an error, placed just past it.
  if (peek_ws() >= 0) return fail_peek(ErrorCode::TrailingCharacters);
  return true;
}

}  // namespace tarnel::json
