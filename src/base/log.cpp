#include "base/log.h"

#include <atomic>

namespace tarnel::log {
namespace {
std::atomic<Sink> g_sink{nullptr};
}  // namespace

bool install_sink(Sink sink) {
  Sink expected = nullptr;
  return g_sink.compare_exchange_strong(expected, sink);
}

Sink replace_sink_for_testing(Sink sink) {
  return g_sink.exchange(sink);
}

std::string render(const Event& event) {
  std::string out(event.message);
  if (event.fields) {
    for (const Field& f : *event.fields) {
      out += ' ';
      out += f.name;
      out += '=';
      out += f.value;
    }
  }
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
          std::source_location loc) {
  Sink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  Event ev{level, target, message, &fields, loc.file_name(), static_cast<uint32_t>(loc.line())};
  sink(ev);
}

}  // namespace tarnel::log
