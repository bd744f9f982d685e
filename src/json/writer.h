// The compact JSON writer: appends tokens to one growing text, no white space anywhere.
//
// Strings: '"' and '\\' get a backslash; \b \t \n \f \r for those control characters; every other
// character below U+0020 as \u00xx in lower-case hex; everything else, U+007F, '/' and all of
// non-ASCII included, is copied unchanged. Text that is not valid UTF-8 (SQLite may hand such
// TEXT back) cannot be written: the writer records an InvalidUtf8 error, keeps going without
// effect, and the caller turns the error into its serialize failure. string_bytes(), and string()
// on a writer made with InvalidUtf8::Copy, copy such bytes as they are instead, for texts that are
// hashed or stored by the engine itself and must come out whole and the same every time.
// Floats: shortest round-trip digits, always with a fraction or exponent, null when not finite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_error.h"
#include "json/value.h"

namespace tarnel::json {

// What string() does with text that is not valid UTF-8: fail, or copy it as string_bytes() does.
enum class InvalidUtf8 : uint8_t { Fail, Copy };

class Writer {
 public:
  explicit Writer(std::string& out, InvalidUtf8 invalid = InvalidUtf8::Fail)
      : out_(out), copy_invalid_(invalid == InvalidUtf8::Copy) {}

  void null() { out_.append("null", 4); }
  void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  // As string(), but bytes that are not valid UTF-8 are copied unchanged instead of failing.
  void string_bytes(std::string_view s);
  // An object key that needs no escaping (record field names), with its colon.
  void key(std::string_view name) {
    out_ += '"';
    out_.append(name);
    out_.append("\":", 2);
  }
  void raw(char c) { out_ += c; }
  void raw(std::string_view s) { out_.append(s); }
  // Writes a value with its objects' keys in sorted order (the order "any JSON value" keeps).
  void value(const Value& v);

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

 private:
  void string_of(std::string_view s, bool copy_invalid);
  void string_slow(const unsigned char* p, const unsigned char* end, bool copy_invalid);

  std::string& out_;
  bool copy_invalid_;
  bool failed_ = false;
  Error error_;
};

}  // namespace tarnel::json
