// Structured log events: a level, a target (the module path of the code that logs), a message and
// named fields. One process-wide sink receives them; with no sink installed, events are dropped.
//
// A thread may keep its events for a while instead (Capture) and hand them to another thread,
// which passes them on (replay) as if it had logged them itself. The writer thread does so for
// the events of each message, whose sender replays them: a sink may need a lock that the sender's
// thread holds (an interpreter's), and the writer must never wait for it while senders wait.
#pragma once

#include <cstddef>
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

// ---- Keeping events for another thread -------------------------------------------------------

// One event kept for later, owning its texts.
struct KeptEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  const char* file;  // a call site's file name: static storage
  uint32_t line;
};

// Events kept in the order they were logged, by one process: a forked child forgets what its
// parent kept (the parent passes those on itself), before it adds or replays anything.
class KeptEvents {
 public:
  bool empty() const { return events_.empty(); }
  size_t size() const { return events_.size(); }
  const std::vector<KeptEvent>& events() const { return events_; }
  void push(KeptEvent event);
  // Adds `later`'s events after these and leaves `later` empty.
  void append(KeptEvents&& later);

 private:
  friend void replay(KeptEvents events);
  // Drops the events when they were kept before this process was forked.
  void forget_if_inherited();

  std::vector<KeptEvent> events_;
  uint64_t fork_generation_ = 0;  // of the process that kept them; set with the first event
};

namespace detail {
// One scope of a thread's stack of keeping scopes (Capture, ReplayDeferral).
struct KeepFrame {
  KeptEvents* into;
  bool keeping;  // the thread's own events go to `into`, not to the sink
  KeepFrame* enclosing;
};
}  // namespace detail

// While alive, the events this thread logs are kept, in order, instead of reaching the sink.
// Scopes nest (the innermost keeps) and end in the reverse order of their start. What was kept
// and not taken when the scope ends (it was left by an exception) goes to the enclosing scope,
// or is dropped: a scope that ends never calls the sink, which may end the thread by unwinding.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The events kept so far; later ones are kept anew.
  KeptEvents take();

 private:
  KeptEvents kept_;
  detail::KeepFrame frame_;
};

// While alive, events handed to replay() on this thread are added to `into` instead of reaching
// the sink, and from the first of them on so is every event this thread logs, so that whoever
// replays `into` later passes them all on in the order they came. Until then this thread's events
// go to the sink as usual. Nests with Capture as Capture does.
class ReplayDeferral {
 public:
  explicit ReplayDeferral(KeptEvents& into);
  ~ReplayDeferral();
  ReplayDeferral(const ReplayDeferral&) = delete;
  ReplayDeferral& operator=(const ReplayDeferral&) = delete;

 private:
  detail::KeepFrame frame_;
};

// Passes `events` on in order, as if this thread logged them now: to this thread's innermost
// keeping scope if it has one, else to the sink, one by one. Should the process fork while they
// are being passed on (a sink may fork), the child passes on none of the rest.
void replay(KeptEvents events);

// ---- Events logged from inside a library's callback ------------------------------------------

// SQLite calls back into the engine (its log callback) while it may hold mutexes of its own that
// a forking thread waits for, and a sink may wait for a lock that the forking thread holds (an
// interpreter's): the two would wait for each other. So code that such a library calls back never
// hands an event on there: hold() keeps it on this thread, without waiting for anything, and the
// next pass_on_held() on this thread passes it on as replay() does, once the library has
// returned. The engine's calls into SQLite (base/db) pass on what was held when they return, and
// so does every other event this thread logs, before its own. A thread holds at most
// kMaxHeldEvents; later ones are counted and reported with the next pass.
inline constexpr size_t kMaxHeldEvents = 256;
void hold(Level level, std::string_view target, std::string message, std::vector<Field> fields,
          std::source_location loc = std::source_location::current());
// Passes on what this thread holds, if anything. Never call it from inside such a callback.
void pass_on_held();

}  // namespace tarnel::log
