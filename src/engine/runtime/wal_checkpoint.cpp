#include "engine/runtime/wal_checkpoint.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/runtime/log_targets.h"
#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

namespace {

// How often a held restart looks again whether the reads in flight have ended: the sooner the
// copy follows the last of them, the fewer new reads begin before it is whole (each of which
// the restart must wait for too).
constexpr std::chrono::milliseconds kHoldPoll{1};
// How long one call of SQLite's checkpoint waits for a lock before it gives up and is called
// again. SQLite's checkpoint reads each read slot's mark once and then waits for that slot as it
// found it; but a read that begins meanwhile may take the slot afresh, for the WAL as it now is
// (which the copy need not wait for), and reads back to back, each one overlapping the next,
// then keep the slot busy for as long as they go on. Called again, the checkpoint reads the marks
// anew: it waits only for the reads that still need the part of the WAL it copies, then for
// those that began before the copy was whole, the reads in flight and nothing else.
constexpr std::chrono::milliseconds kHoldSlice{10};

std::atomic<WriteHoldHook> g_write_hold_hook{nullptr};
std::atomic<WriteHoldHook> g_hold_extension_hook{nullptr};

// Whether a test keeps a restart's hold for the reads going past its time limit.
bool hold_extended_for_testing() {
  const WriteHoldHook hook = g_hold_extension_hook.load();
  return hook && hook();
}

unsigned long long whole_ms(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<unsigned long long>(ms);
}

base::Mutex g_options_mu;
std::optional<WalCheckpointOptions> g_options_for_testing TARNEL_GUARDED_BY(g_options_mu);

}  // namespace

WalCheckpointOptions engine_wal_checkpoint_options() {
  base::MutexLock lock(g_options_mu);
  return g_options_for_testing.value_or(WalCheckpointOptions{});
}

void set_engine_wal_checkpoint_options_for_testing(std::optional<WalCheckpointOptions> options) {
  base::MutexLock lock(g_options_mu);
  g_options_for_testing = options;
}

bool WriteHold::held() const {
  base::MutexLock lock(mu_);
  return held_;
}

uint64_t WriteHold::holds_begun() const {
  base::MutexLock lock(mu_);
  return holds_begun_;
}

bool WriteHold::wait_until_allowed(Clock::time_point deadline) const {
  base::MutexLock lock(mu_);
  ++waiting_;
  while (held_ && allowed_.wait_until(lock, deadline)) {
  }
  --waiting_;
  return !held_;
}

size_t WriteHold::waiting_for_testing() const {
  base::MutexLock lock(mu_);
  return waiting_;
}

void WriteHold::earn_free_run(Clock::time_point until) {
  base::MutexLock lock(mu_);
  free_run_until_ = std::max(free_run_until_, until);
}

WriteHold::Clock::time_point WriteHold::free_run_until() const {
  base::MutexLock lock(mu_);
  return free_run_until_;
}

void WriteHold::begin() {
  base::MutexLock lock(mu_);
  held_ = true;
  ++holds_begun_;
}

void WriteHold::end() {
  {
    base::MutexLock lock(mu_);
    held_ = false;
  }
  allowed_.notify_all();
}

WalCheckpointer::WalCheckpointer(base::Db& db, base::TurnLock* turns, WalCheckpointOptions options,
                                 std::function<bool()> stop_holding, WriteHold* hold)
    : db_(db),
      turns_(turns),
      options_(options),
      stop_holding_(std::move(stop_holding)),
      own_hold_(hold ? nullptr : std::make_unique<WriteHold>()),
      hold_(hold ? hold : own_hold_.get()),
      backoff_(options.first_backoff) {
  sqlite3_wal_hook(db_.raw(), &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_autocheckpoint(db_.raw(), static_cast<int>(kWalAutoCheckpointFrames));
}

// Called by SQLite after each commit on the writer's connection, with the WAL's length in
// frames. Does what SQLite's own hook does (a passive checkpoint, which never waits) and notes
// the length for run_if_due.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int frames) {
  auto* me = static_cast<WalCheckpointer*>(self);
  if (frames < me->frames_) {
    me->look_at_file_ = true;
    me->synced_frames_ = 0;  // started over: what was synced has been copied into the file
  }
  me->frames_ = frames;
  if (frames >= kWalAutoCheckpointFrames) (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

// Called by SQLite while the restart's checkpoint waits for the reads in flight (and for other
// connections' transactions): waits on until the slice is over (the checkpoint is then called
// again) or the hold. Inside SQLite: it only sleeps.
int WalCheckpointer::on_busy(void* self, int /*count*/) {
  auto* me = static_cast<WalCheckpointer*>(self);
  const auto now = Clock::now();
  const bool extended = me->held_past_limit_for_testing();
  if (now >= me->hold_until_ && !extended) return 0;
  if (me->stop_holding_ && me->stop_holding_()) {
    me->stopped_ = true;
    return 0;
  }
  if (now >= me->slice_until_) return 0;
  std::this_thread::sleep_for(std::min<Clock::duration>(kHoldPoll, me->slice_until_ - now));
  return 1;
}

sqlite3_file* WalCheckpointer::wal_file() const {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr)
    return nullptr;
  return file;
}

int64_t WalCheckpointer::wal_file_bytes() const {
  sqlite3_file* file = wal_file();
  sqlite3_int64 size = 0;
  return file && file->pMethods->xFileSize(file, &size) == SQLITE_OK ? size : 0;
}

// A failed sync is tried again after the next commit.
void WalCheckpointer::sync_if_due() {
  if (frames_ - synced_frames_ < options_.sync_frames) return;
  sqlite3_file* file = wal_file();
  if (file && file->pMethods->xSync(file, SQLITE_SYNC_NORMAL) == SQLITE_OK)
    synced_frames_ = frames_;
}

std::optional<WalCheckpointer::Clock::duration> WalCheckpointer::retry_in() const {
  if (deferred_in_a_row_ == 0 || !due()) return std::nullopt;
  auto next = not_before_;
  if (frames_ >= options_.limit_frames) {
    next = {};
  } else if (frames_ >= options_.hold_frames) {
    next = std::min(next, std::max(bound_not_before_, hold_->free_run_until()));
  }
  return std::max(Clock::duration::zero(), next - Clock::now());
}

bool WalCheckpointer::holds_for_reads(Clock::time_point now) const {
  if (frames_ >= options_.limit_frames) return true;
  return frames_ >= options_.hold_frames && now >= bound_not_before_ &&
         now >= hold_->free_run_until();
}

WriteHoldHook replace_write_hold_hook_for_testing(WriteHoldHook hook) {
  return g_write_hold_hook.exchange(hook);
}

WriteHoldHook replace_hold_extension_hook_for_testing(WriteHoldHook hook) {
  return g_hold_extension_hook.exchange(hook);
}

bool WalCheckpointer::held_past_limit_for_testing() const {
  return holds_for_reads_ && hold_extended_for_testing();
}

void WalCheckpointer::hold_for_testing(WriteHoldHook hold_now) {
  if (!hold_now()) return;
  const std::optional<base::TurnLock::Turn> turn =
      turns_ ? turns_->take_until(Clock::time_point::max()) : std::nullopt;
  const WriteHold::Scope held(hold_);
  while (hold_now()) std::this_thread::sleep_for(kHoldPoll);
}

void WalCheckpointer::run_if_due() {
  if (WriteHoldHook hook = g_write_hold_hook.load()) hold_for_testing(hook);
  sync_if_due();
  look_at_file_when_asked();
  if (!due()) return;
  const auto start = Clock::now();
  // At the limit no back-off and no free run lets more writes in.
  const bool at_limit = frames_ >= options_.limit_frames;
  const bool at_bound = holds_for_reads(start);
  if (!at_bound && start < not_before_) return;
  if (!trim_) trim_ = wal_file_bytes() > options_.wal_trim_bytes();
  if (at_bound) {
    log::info(log_target::kWriter, "wal checkpoint holding writes",
              {{"wal_frames", static_cast<unsigned long long>(frames_)}});
  }
  std::optional<std::chrono::milliseconds> hold = options_.brief_hold;
  if (at_limit) {
    hold.reset();
  } else if (at_bound) {
    hold = options_.max_hold;
  }
  holds_for_reads_ = at_bound;
  const Attempt attempt =
      try_restart(trim_ ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART, hold);
  if (attempt.reason.empty()) {
    note_completed(attempt, start, at_bound);
  } else {
    if (at_bound) bound_not_before_ = Clock::now() + backoff_;
    note_deferred(attempt, start);
  }
}

// The file's length is looked at only when a restart is due anyway, at the first message, or
// when the WAL started over without one: not on every message.
void WalCheckpointer::look_at_file_when_asked() {
  if (std::exchange(look_at_file_, false) && !trim_)
    trim_ = wal_file_bytes() > options_.wal_trim_bytes();
}

WalCheckpointer::Attempt WalCheckpointer::try_restart(
    int mode, std::optional<std::chrono::milliseconds> hold) {
  Attempt attempt;
  // First, with the writes going on, copy back every frame that no read still needs (the bulk
  // of the work, with its syncs), so that the writes are held only for the rest.
  int log_frames = -1;
  int checkpointed = -1;
  (void)sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                  &checkpointed);

  // The write turn keeps administration work that commits in steps out; the checkpoint itself
  // keeps every other writer out while it waits.
  std::optional<base::TurnLock::Turn> turn =
      turns_ ? turns_->take_until(Clock::now() + options_.turn_timeout) : std::nullopt;
  if (turns_ && !turn) {
    attempt.reason = "write turn busy";
    return attempt;
  }
  const auto held_from = Clock::now();
  hold_until_ = hold ? held_from + *hold : Clock::time_point::max();
  stopped_ = false;
  sqlite3_busy_handler(db_.raw(), &WalCheckpointer::on_busy, this);
  {
    // The hold lasts over every slice: other connections wait for it as for one hold.
    const WriteHold::Scope held(hold_);
    do {
      const auto now = Clock::now();
      slice_until_ = held_past_limit_for_testing() ? now + kHoldSlice
                                                   : std::min(now + kHoldSlice, hold_until_);
      attempt.rc = sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, mode, &log_frames, &checkpointed);
    } while ((attempt.rc & 0xff) == SQLITE_BUSY && !stopped_ &&
             (Clock::now() < hold_until_ || held_past_limit_for_testing()));
    attempt.held = Clock::now() - held_from;
    // The free run is earned while the writes are still held: a connection that takes the turn
    // or the write lock the moment they are let go finds it, and does not hold them again.
    if (holds_for_reads_ && attempt.held >= options_.long_hold)
      hold_->earn_free_run(Clock::now() + options_.free_run_ratio * attempt.held);
  }
  sqlite3_busy_timeout(db_.raw(), kBusyTimeoutMs);
  if (attempt.rc != SQLITE_OK) attempt.reason = "reads or other connections' writes in flight";
  return attempt;
}

// Logged only now, with the turn given back.
void WalCheckpointer::note_completed(const Attempt& attempt, Clock::time_point start,
                                     bool at_bound) {
  const unsigned long long frames = static_cast<unsigned long long>(frames_);
  const uint64_t deferred = std::exchange(deferred_in_a_row_, 0);
  const bool truncated = std::exchange(trim_, false);
  frames_ = 0;
  synced_frames_ = 0;
  backoff_ = options_.first_backoff;
  not_before_ = bound_not_before_ = {};
  std::vector<log::Field> fields{{"wal_frames", frames},
                                 {"duration_ms", whole_ms(Clock::now() - start)},
                                 {"writes_held_ms", whole_ms(attempt.held)}};
  if (truncated) fields.emplace_back("truncated", true);
  if (deferred > 0 || truncated || at_bound) {
    fields.emplace_back("deferred", static_cast<unsigned long long>(deferred));
    log::info(log_target::kWriter, "wal checkpoint completed", std::move(fields));
  } else {
    log::debug(log_target::kWriter, "wal checkpoint completed", std::move(fields));
  }
}

// Reads (or another connection's transaction) outlasted the hold: the next attempt comes after
// a back-off that doubles.
void WalCheckpointer::note_deferred(const Attempt& attempt, Clock::time_point start) {
  const std::chrono::milliseconds retry_in = backoff_;
  backoff_ = std::min(backoff_ * 2, options_.max_backoff);
  not_before_ = Clock::now() + retry_in;
  std::vector<log::Field> fields{{"wal_frames", static_cast<unsigned long long>(frames_)},
                                 {"reason", attempt.reason},
                                 {"retry_in_ms", whole_ms(retry_in)},
                                 {"duration_ms", whole_ms(Clock::now() - start)},
                                 {"writes_held_ms", whole_ms(attempt.held)}};
  const int rc = attempt.rc & 0xff;
  if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
    fields.emplace_back("error", std::string(sqlite3_errstr(attempt.rc)));
  // The first deferral of a run at info, the later ones (a long read may defer it for a while)
  // at debug; the checkpoint that finally completes says how many there were.
  if (deferred_in_a_row_++ == 0) {
    log::info(log_target::kWriter, "wal checkpoint deferred", std::move(fields));
  } else {
    log::debug(log_target::kWriter, "wal checkpoint deferred", std::move(fields));
  }
}

}  // namespace tarnel::engine
