#include "base/log.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <utility>

#include "base/fork.h"

namespace tarnel::log {
namespace {
std::atomic<Sink> g_sink{nullptr};

// The innermost keeping scope of this thread; null when its events go to the sink.
thread_local detail::KeepFrame* t_frame = nullptr;

void enter(detail::KeepFrame& frame) {
  frame.enclosing = t_frame;
  t_frame = &frame;
}

void leave(detail::KeepFrame& frame) {
  assert(t_frame == &frame);  // scopes end in the reverse order of their start
  t_frame = frame.enclosing;
}

// What this thread holds (see hold()). What a forked child inherits is its parent's: KeptEvents
// forgets it, and the count of dropped events goes with the generation it was counted in.
struct Held {
  KeptEvents events;
  size_t dropped = 0;
  uint64_t dropped_generation = 0;
  bool passing = false;  // a sink that logs again while passing on adds to the same pass
};

thread_local Held t_held;

bool holds_anything(const Held& held) {
  return !held.events.empty() || held.dropped != 0;
}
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
  if (holds_anything(t_held)) pass_on_held();  // what was held came first
  if (detail::KeepFrame* frame = t_frame; frame != nullptr && frame->keeping) {
    frame->into->push(KeptEvent{level, std::string(target), std::string(message), std::move(fields),
                                loc.file_name(), static_cast<uint32_t>(loc.line())});
    return;
  }
  Event ev{level, target, message, &fields, loc.file_name(), static_cast<uint32_t>(loc.line())};
  sink(ev);
}

void KeptEvents::forget_if_inherited() {
  if (!events_.empty() && fork_generation_ != base::fork_generation()) events_.clear();
}

void KeptEvents::push(KeptEvent event) {
  forget_if_inherited();
  if (events_.empty()) fork_generation_ = base::fork_generation();
  events_.push_back(std::move(event));
}

void KeptEvents::append(KeptEvents&& later) {
  later.forget_if_inherited();
  forget_if_inherited();
  if (events_.empty()) {
    std::swap(events_, later.events_);
    fork_generation_ = later.fork_generation_;
  } else {
    for (KeptEvent& event : later.events_) events_.push_back(std::move(event));
  }
  later.events_.clear();
}

Capture::Capture() : frame_{&kept_, true, nullptr} {
  enter(frame_);
}

Capture::~Capture() {
  leave(frame_);
  if (kept_.empty() || frame_.enclosing == nullptr) return;
  frame_.enclosing->keeping = true;
  frame_.enclosing->into->append(std::move(kept_));
}

KeptEvents Capture::take() {
  return std::exchange(kept_, KeptEvents{});
}

ReplayDeferral::ReplayDeferral(KeptEvents& into) : frame_{&into, false, nullptr} {
  enter(frame_);
}

ReplayDeferral::~ReplayDeferral() {
  leave(frame_);
}

void replay(KeptEvents events) {
  events.forget_if_inherited();
  if (events.empty()) return;
  if (detail::KeepFrame* frame = t_frame) {
    frame->keeping = true;
    frame->into->append(std::move(events));
    return;
  }
  const uint64_t generation = events.fork_generation_;
  for (const KeptEvent& kept : events.events_) {
    // A sink that forked: the rest are the parent's to pass on.
    if (base::fork_generation() != generation) return;
    Sink sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    Event ev{kept.level, kept.target, kept.message, &kept.fields, kept.file, kept.line};
    sink(ev);
  }
}

void hold(Level level, std::string_view target, std::string message, std::vector<Field> fields,
          std::source_location loc) {
  if (g_sink.load(std::memory_order_acquire) == nullptr) return;
  Held& held = t_held;
  if (held.events.size() >= kMaxHeldEvents) {
    const uint64_t generation = base::fork_generation();
    if (held.dropped_generation != generation) held.dropped = 0;
    held.dropped_generation = generation;
    ++held.dropped;
    return;
  }
  held.events.push(KeptEvent{level, std::string(target), std::move(message), std::move(fields),
                             loc.file_name(), static_cast<uint32_t>(loc.line())});
}

void pass_on_held() {
  Held& held = t_held;
  if (held.passing || !holds_anything(held)) return;
  held.passing = true;
  // A sink that ends the thread by unwinding leaves the rest held, for nobody.
  struct Done {
    Held& held;
    ~Done() { held.passing = false; }
  } done{held};
  while (holds_anything(held)) {
    KeptEvents events = std::exchange(held.events, KeptEvents{});
    const size_t dropped = std::exchange(held.dropped, 0);
    if (dropped != 0 && held.dropped_generation == base::fork_generation()) {
      events.push(KeptEvent{Level::Warn,
                            "tarneldb_engine::log",
                            "log events raised inside SQLite were dropped: more came before SQLite "
                            "returned than a thread holds",
                            {{"dropped", static_cast<unsigned long long>(dropped)}},
                            __FILE__,
                            static_cast<uint32_t>(__LINE__)});
    }
    replay(std::move(events));
  }
}

}  // namespace tarnel::log
