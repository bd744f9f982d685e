/*
 * Appends JSON tokens to the caller's string: integers through to_chars, floats through format_f64
 * and format_f32, strings with escaping, and Value trees recursively with object keys in sorted
 * order. A string is copied in long plain-ASCII runs. string_of copies the first run, and
 * string_slow then alternates one special byte or UTF-8 sequence with the next plain run. An
 * invalid UTF-8 sequence is either copied byte by byte or recorded as the writer's error, which
 * ends that string early.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "json/number.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnel::json {
namespace {

// Length of the run of bytes at `p` that are copied as they are and need no checking:
// printable ASCII other than '"' and '\\'.
inline size_t plain_ascii_run(const unsigned char* p, size_t avail) {
  size_t i = 0;
#if defined(__SSE2__)
  // _mm_max_epu8(v, 0x1F) equals 0x1F only for bytes up to 0x1F, so this finds control bytes with
  // an unsigned test.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (i + 16 <= avail) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
    // The movemask of v itself sets a bit for each byte at 0x80 or above. The lowest set bit is
    // the first byte to stop at, so a quote at offset 5 of the block gives i + 5.
    int mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(v);  // high bit: non-ASCII
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  // Covers the tail of fewer than 16 bytes, or all of the input without SSE2, and stops on the
  // same bytes.
  while (i < avail) {
    unsigned char c = p[i];
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return i;
    ++i;
  }
  return i;
}

}  // namespace

void Writer::u64(uint64_t v) {
  // 24 bytes holds the 20 digits of the largest uint64_t, or a sign and 19 digits, so to_chars
  // always fits and r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::i64(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::f64(double v) {
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(v)) return null();
  char buf[kNumberBufferSize];
  out_.append(buf, format_f64(v, buf));
}

void Writer::f32(float v) {
  if (!std::isfinite(v)) return null();
  char buf[kNumberBufferSize];
  out_.append(buf, format_f32(v, buf));
}

void Writer::string(std::string_view s) {
  string_of(s, copy_invalid_);
}

void Writer::string_bytes(std::string_view s) {
  string_of(s, true);
}

void Writer::string_of(std::string_view s, bool copy_invalid) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  out_ += '"';
  size_t run = plain_ascii_run(p, s.size());
  out_.append(reinterpret_cast<const char*>(p), run);
  // A string made wholly of plain bytes never reaches the slow path.
  if (p + run != end) string_slow(p + run, end, copy_invalid);
  out_ += '"';
}

void Writer::string_slow(const unsigned char* p, const unsigned char* end, bool copy_invalid) {
  static const char kHex[] = "0123456789abcdef";
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x80) {
      size_t n = base::utf8::sequence_length(p, static_cast<size_t>(end - p));
      // Copying one byte and carrying on means each stray byte is copied separately, and a valid
      // sequence after it is still recognised.
      if (n == 0 && copy_invalid) {
        n = 1;
      } else if (n == 0) {
        // Only the first failure is kept; later ones leave the error as it is.
        if (!failed_) {
          failed_ = true;
          error_.code = ErrorCode::InvalidUtf8;
          error_.message = "text is not valid UTF-8";
        }
        // The rest of this string is dropped, but string_of still writes the closing quote.
        return;
      }
      out_.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else if (c == '"' || c == '\\') {
      const char esc[2] = {'\\', static_cast<char>(c)};
      out_.append(esc, 2);
      ++p;
    } else if (c < 0x20) {
      switch (c) {
        case '\b':
          out_.append("\\b", 2);
          break;
        case '\t':
          out_.append("\\t", 2);
          break;
        case '\n':
          out_.append("\\n", 2);
          break;
        case '\f':
          out_.append("\\f", 2);
          break;
        case '\r':
          out_.append("\\r", 2);
          break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out_.append(esc, 6);
        }
      }
      ++p;
    }
    // Taking the next plain run after each special byte keeps mostly-plain text moving in large
    // steps.
    size_t run = plain_ascii_run(p, static_cast<size_t>(end - p));
    out_.append(reinterpret_cast<const char*>(p), run);
    p += run;
  }
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return null();
    case Value::Kind::Bool:
      return boolean(v.as_bool());
    case Value::Kind::U64:
      return u64(v.as_u64());
    case Value::Kind::I64:
      return i64(v.as_i64());
    case Value::Kind::F64:
      return f64(v.as_f64());
    case Value::Kind::String:
      return string(v.as_string());
    case Value::Kind::Array: {
      out_ += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out_ += ',';
        first = false;
        value(item);
      }
      out_ += ']';
      return;
    }
    case Value::Kind::Object: {
      // Values read from text are already sorted; one built in code may not be, so the order is
      // checked and, when needed, imposed on a list of pointers (the last repeated key wins).
      const auto& members = v.members();
      bool sorted = true;
      for (size_t i = 1; i < members.size() && sorted; ++i)
        sorted = members[i - 1].first < members[i].first;
      // The members are sorted and filtered through pointers, so v is neither copied nor changed.
      std::vector<const Value::Member*> order;
      order.reserve(members.size());
      for (const auto& m : members) order.push_back(&m);
      if (!sorted) {
        std::stable_sort(
            order.begin(), order.end(),
            [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
      }
      out_ += '{';
      bool first = true;
      for (size_t i = 0; i < order.size(); ++i) {
        // The stable sort keeps repeats in their list order, so skipping a member whose next
        // neighbour has the same key keeps the last one. Members a, b, a2 are written as a2, b.
        if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
        if (!first) out_ += ',';
        first = false;
        // Keys go through string(), so they are escaped and can set the InvalidUtf8 error.
        string(order[i]->first);
        out_ += ':';
        value(order[i]->second);
      }
      out_ += '}';
      return;
    }
  }
}

}  // namespace tarnel::json
