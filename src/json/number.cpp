#include "json/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarnel::json {
namespace {

// Lays out the shortest digits `d` (no dot, no leading zeros) of a value d * 10^(point - len):
// `point` is where the decimal point falls relative to the first digit.
size_t layout(bool negative, const char* digits, int len, int point, char* out) {
  char* p = out;
  if (negative) *p++ = '-';
  if (point >= len && point <= 16) {
    // 1234e7 -> 12340000000.0
    std::memcpy(p, digits, len);
    p += len;
    for (int i = len; i < point; ++i) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
  } else if (point > 0 && point <= 16) {
    // 1234e-2 -> 12.34
    std::memcpy(p, digits, point);
    p += point;
    *p++ = '.';
    std::memcpy(p, digits + point, len - point);
    p += len - point;
  } else if (point > -5 && point <= 0) {
    // 1234e-6 -> 0.001234
    *p++ = '0';
    *p++ = '.';
    for (int i = point; i < 0; ++i) *p++ = '0';
    std::memcpy(p, digits, len);
    p += len;
  } else {
    // 1234e30 -> 1.234e33
    *p++ = digits[0];
    if (len > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, len - 1);
      p += len - 1;
    }
    *p++ = 'e';
    auto r = std::to_chars(p, out + kNumberBufferSize, point - 1);
    p = r.ptr;
  }
  return static_cast<size_t>(p - out);
}

template <class F>
size_t format_float(F value, char* buf) {
  bool negative = std::signbit(value);
  if (value == 0) {
    std::memcpy(buf, negative ? "-0.0" : "0.0", negative ? 4 : 3);
    return negative ? 4 : 3;
  }
  // Scientific form gives the shortest round-trip digits as "d.ddde[+-]xx".
  char sci[kNumberBufferSize];
  auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  char digits[kNumberBufferSize];
  int len = 0;
  const char* p = sci;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[len++] = *p;
    ++p;
  }
  int exponent = 0;
  if (p < r.ptr) {
    ++p;
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, exponent);
  }
  return layout(negative, digits, len, exponent + 1, buf);
}

}  // namespace

size_t format_f64(double value, char* buf) {
  return format_float(value, buf);
}
size_t format_f32(float value, char* buf) {
  return format_float(value, buf);
}

}  // namespace tarnel::json
