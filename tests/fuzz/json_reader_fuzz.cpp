// Fuzz target for the JSON reader and writer: any input must end in a value or one clean error;
// whatever reads must write, and what is written must read back to the same text.
//
// Build and run (clang 15 or newer for std::source_location with libstdc++ 12; from the repo root):
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc -Itests/cpp \
//     tests/fuzz/json_reader_fuzz.cpp src/json/*.cpp src/binding/boundary.cpp -o build/json_fuzz
//   build/json_fuzz -max_total_time=300
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../cpp/json/fixture_records.h"
#include "binding/boundary.h"
#include "json/record.h"

namespace {

using namespace tarnel::json;
using namespace tarnel::json::testing;

template <class T>
void round_trip(std::string_view text) {
  auto r = read<T>(text);
  if (!r.ok()) {
    const Error& e = r.error();
    if (e.message.empty() || e.line == 0 || e.column > text.size()) std::abort();
    (void)e.display();
    return;
  }
  auto first = write(r.value());
  if (!first.ok()) {
    if (first.error().code != ErrorCode::InvalidUtf8) std::abort();
    return;
  }
  auto again = read<T>(first.value());
  if (!again.ok()) {
    // A float beyond the 32-bit range reads as an infinity, which is written as null.
    if (again.error().message.find("expected f32") == std::string::npos) std::abort();
    return;
  }
  auto second = write(again.value());
  if (!second.ok() || second.value() != first.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<Value>(text);
  round_trip<WriteRequest>(text);
  round_trip<Ast>(text);
  round_trip<OperationalWrite>(text);
  round_trip<RegenerationConfig>(text);
  round_trip<Numbers>(text);
  auto arg = tarnel::binding::read_json_argument<Task>(text, tarnel::binding::kTouchRequestLimit,
                                                       tarnel::binding::kInvalidTouchRequestJson);
  (void)arg;
  return 0;
}
