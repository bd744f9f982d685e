// Prints statements that the engine builds but no method returns, so that a benchmark's baseline
// runs exactly the engine's text instead of a copy: the node-expansion statement of a grouped
// read, one per batch size, as a JSON object from batch size to SQL text.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BUILD_BENCH=ON
//   cmake --build build/bench --target tarnel_bench_statements
//   build/bench/bench/tarnel_bench_statements expansion <in|out> <max_depth> <hard_limit> <size>...
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/graph.h"

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnel;
  if (argc < 6 || std::string_view(argv[1]) != "expansion") {
    std::fprintf(stderr, "usage: %s expansion <in|out> <max_depth> <hard_limit> <size>...\n",
                 argv[0]);
    return 2;
  }
  const auto direction = std::string_view(argv[2]) == "in" ? query::TraverseDirection::In
                                                           : query::TraverseDirection::Out;
  const uint64_t max_depth = std::strtoull(argv[3], nullptr, 10);
  const uint64_t hard_limit = std::strtoull(argv[4], nullptr, 10);
  std::string out = "{";
  for (int i = 5; i < argc; ++i) {
    const size_t size = std::strtoull(argv[i], nullptr, 10);
    std::vector<engine::NodeRow> roots(size);
    const engine::ExpansionStatement st = engine::build_expansion_statement(
        std::span<const engine::NodeRow>(roots), direction, "label", std::nullopt, std::nullopt,
        max_depth, hard_limit, /*with_edges=*/false);
    if (i > 5) out += ", ";
    out += "\"" + std::to_string(size) + "\": " + json_string(st.sql);
  }
  std::printf("%s}\n", out.c_str());
  return 0;
}
