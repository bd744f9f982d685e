// Structured log events: a level, a target (the module path of the code that logs), a message and
// named fields. One process-wide sink receives them; with no sink installed, events are dropped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string name;
  std::string value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v ? v : "") {}
  Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
  Field(std::string n, int v) : name(std::move(n)), value(std::to_string(v)) {}
  Field(std::string n, long v) : name(std::move(n)), value(std::to_string(v)) {}
  Field(std::string n, long long v) : name(std::move(n)), value(std::to_string(v)) {}
  Field(std::string n, unsigned v) : name(std::move(n)), value(std::to_string(v)) {}
  Field(std::string n, unsigned long v) : name(std::move(n)), value(std::to_string(v)) {}
  Field(std::string n, unsigned long long v) : name(std::move(n)), value(std::to_string(v)) {}
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>* fields;
  const char* file;  // source file of the call site; may be empty
  uint32_t line;     // 0 when unknown
};

// The receiver of every event. Called on whatever thread logs; must not throw.
using Sink = void (*)(const Event&);

// Makes `sink` the process-wide receiver. Fails (returns false) when a sink is already installed.
bool install_sink(Sink sink);

// For tests: replaces the sink unconditionally (nullptr removes it) and returns the previous one.
Sink replace_sink_for_testing(Sink sink);

// The message followed, for each field, by " name=value".
std::string render(const Event& event);

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
          std::source_location loc);

inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                  std::source_location loc = std::source_location::current()) {
  emit(Level::Error, target, message, std::move(fields), loc);
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                 std::source_location loc = std::source_location::current()) {
  emit(Level::Warn, target, message, std::move(fields), loc);
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                 std::source_location loc = std::source_location::current()) {
  emit(Level::Info, target, message, std::move(fields), loc);
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                  std::source_location loc = std::source_location::current()) {
  emit(Level::Debug, target, message, std::move(fields), loc);
}

}  // namespace tarnel::log
