// Text forms of numbers shared by the reader (for its messages) and the writer.
#pragma once

#include <cstddef>
#include <string>

namespace tarnel::json {

// Room for any number format_* writes.
inline constexpr size_t kNumberBufferSize = 40;

// Writes a finite double in its shortest form that reads back to the same value, always with a
// fraction or an exponent so that a reader keeps it a float: "1.0", "0.5", "-0.0", "1e16",
// "1.5e-7", "123456.789". Plain digits are used while the decimal point falls within 16 digits of
// the first one (and for small values down to 0.0001); beyond that an exponent without "+".
// Returns the length written into `buf` (at least kNumberBufferSize bytes). The caller handles
// non-finite values (they have no JSON form).
size_t format_f64(double value, char* buf);

// The same for a 32-bit float, with the shortest digits of the float itself.
size_t format_f32(float value, char* buf);

inline std::string f64_text(double value) {
  char buf[kNumberBufferSize];
  return std::string(buf, format_f64(value, buf));
}

}  // namespace tarnel::json
