// The streaming JSON reader: one pass over the text with a byte position, used by the record
// templates of record.h to read values straight into their fields.
//
// Every reading function returns false on failure after recording exactly one error; the first
// error ends the reading, so callers just return false upward. Places are byte offsets into the
// text; the line and column are worked out only when the error is taken, so the fast path never
// counts lines. Place conventions (the texts quoted to Python depend on them):
//   - a syntax error found by looking at a character points just past that character;
//   - a value of the wrong kind or out of range points just past the value (an array or object
//     given where a scalar belongs is not read: the place is its opening bracket);
//   - a missing field points just past the record's closing brace;
//   - a repeated or refused key points past the key and the white space after it;
//   - errors found while reading a union's collected object point just past that object.
//
// The text is expected to be UTF-8 (the Python boundary guarantees it); bytes of other text pass
// through strings unchecked, and nothing the reader does depends on them being well formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_error.h"
#include "json/value.h"

namespace tarnel::json {

// Arrays and objects nested deeper than this fail with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

struct Number {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  // An integer without fraction or exponent too large for 64 bits (kind F64): its text, so that
  // an integer field reports it as an integer out of its range, not as a float. Points into the
  // text being read.
  std::string_view big_integer;
};

// "integer `5`", "integer `-5`", "floating point `1.5`": a number inside "invalid ..." messages
// (an integer too large for 64 bits is "integer `{its digits}`").
std::string describe_number(const Number& n);
// A collected value inside "invalid type" messages of a union's variant; null reads "unit value".
std::string describe_content(const Value& v);

class Reader {
 public:
  // `positions` false: errors carry no line and column (reading from an in-memory Value).
  explicit Reader(std::string_view text, bool positions = true)
      : p_(text.data()), n_(text.size()), positions_(positions) {}

  // Skips white space and returns the next byte, or -1 at the end of the text.
  int peek_ws() {
    while (pos_ < n_) {
      unsigned char c = static_cast<unsigned char>(p_[pos_]);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++pos_;
    }
    return -1;
  }
  void bump() { ++pos_; }
  size_t pos() const { return pos_; }

  // --- errors (each returns false) ---
  bool fail(ErrorCode code, std::string message, size_t offset);
  bool fail_here(ErrorCode code) { return fail(code, {}, pos_); }
  bool fail_peek(ErrorCode code) { return fail(code, {}, pos_ + 1 < n_ ? pos_ + 1 : n_); }
  // A refused or repeated key: the place is past the white space that follows the key.
  bool fail_after_key(ErrorCode code, std::string message) {
    peek_ws();
    return fail(code, std::move(message), pos_);
  }
  // An error of a union's collected object, placed just past that object.
  bool fail_content(ErrorCode code, std::string message) {
    return fail(code, std::move(message), content_end_);
  }
  bool failed() const { return failed_; }
  Error take_error();
  void set_content_end(size_t offset) { content_end_ = offset; }

  // --- nesting: at a peeked '[' or '{' (not yet consumed) ---
  bool enter() {
    if (depth_ >= kMaxDepth) return fail_peek(ErrorCode::RecursionLimitExceeded);
    ++depth_;
    return true;
  }
  void leave() { --depth_; }

  // --- objects, after the '{' was consumed ---
  // 1: a key was read into `key` (valid until the next string is read); 0: the next byte is the
  // closing '}' (not consumed); -1: error.
  int next_key(bool& first, std::string_view& key);
  // Reads the ':' after a key.
  bool colon();

  // --- arrays, after the '[' was consumed ---
  // 1: an element starts at the next byte; 0: the next byte is ']' (not consumed); -1: error.
  int next_element(bool& first);
  // Ends an array whose expected elements were all read: ']' or an error for what follows.
  bool end_exact_array();

  // --- scalars ---
  // At a peeked '"': reads the string into `out` (replacing its content).
  bool read_string(std::string& out);
  // At a peeked '"': reads the string as a view into the text or the reader's scratch buffer.
  bool read_string_view(std::string_view& out);
  // At a peeked '-' or digit. `convert` false only checks the syntax.
  bool read_number(Number& out, bool convert = true);
  // After the first letter of true/false/null was consumed: the remaining letters.
  bool read_literal(std::string_view rest);

  // Reads whatever value comes next and fails with "invalid type: {}, expected {expected}" (or the
  // syntax error the value holds). Used where the next value is not of the kind being read.
  bool invalid_type(std::string_view expected);

  // Reads one whole value, checking its syntax and nothing else.
  bool skip_value();
  // Reads one whole value into memory. `normalize`: objects sorted with the last repeated key
  // kept (the field kind "any JSON value"); otherwise in text order with repeats (a union's
  // collected object).
  bool read_value(Value& out, bool normalize);

  // The text's end: only white space may follow the value.
  bool finish();

 private:
  int to_next_item(bool& first, int close, ErrorCode eof, ErrorCode expected, int& c);
  bool scan_string(std::string* out, std::string_view* view, bool validate_surrogates);
  bool read_escape(std::string* out, bool validate_surrogates);
  bool read_hex4(uint32_t& out);
  bool read_value_inner(Value& out, bool normalize);

  const char* p_;
  size_t n_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool positions_;
  bool failed_ = false;
  size_t content_end_ = 0;
  ErrorCode code_ = ErrorCode::EofWhileParsingValue;
  std::string message_;
  size_t offset_ = 0;
  std::string scratch_;
};

}  // namespace tarnel::json
