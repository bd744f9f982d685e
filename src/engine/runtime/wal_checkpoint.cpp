#include "engine/runtime/wal_checkpoint.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

namespace {

constexpr std::string_view kTarget = "tarneldb_engine::writer";
constexpr std::string_view kPooledReads = "pooled reads still running";

unsigned long long whole_ms(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<unsigned long long>(ms);
}

}  // namespace

std::chrono::milliseconds WalCheckpointOptions::drain_timeout_at(int64_t frames) const {
  const int64_t span = wal_trim_bytes() / (4096 + 24) - restart_frames;
  if (frames <= restart_frames || max_drain_timeout <= drain_timeout) return drain_timeout;
  if (span <= 0 || frames >= restart_frames + span) return max_drain_timeout;
  const double past = static_cast<double>(frames - restart_frames) / static_cast<double>(span);
  const double first = static_cast<double>(std::max<int64_t>(1, drain_timeout.count()));
  const double ratio = static_cast<double>(max_drain_timeout.count()) / first;
  return std::chrono::milliseconds(static_cast<int64_t>(first * std::pow(ratio, past)));
}

WalCheckpointer::WalCheckpointer(base::Db& db, std::shared_ptr<ReadGate> gate,
                                 base::TurnLock* turns, WalCheckpointOptions options)
    : db_(db),
      gate_(std::move(gate)),
      turns_(turns),
      options_(options),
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
  if (frames < me->frames_) me->look_at_file_ = true;
  me->frames_ = frames;
  if (frames >= kWalAutoCheckpointFrames) (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

int64_t WalCheckpointer::wal_file_bytes() const {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr)
    return 0;
  sqlite3_int64 size = 0;
  return file->pMethods->xFileSize(file, &size) == SQLITE_OK ? size : 0;
}

std::optional<WalCheckpointer::Clock::duration> WalCheckpointer::retry_in() const {
  if (deferred_in_a_row_ == 0 || !due()) return std::nullopt;
  return std::max(Clock::duration::zero(), not_before_ - Clock::now());
}

void WalCheckpointer::run_if_due() {
  look_at_file_when_asked();
  if (!due()) return;
  const auto start = Clock::now();
  if (start < not_before_ || waiting_for_marked_reads(start)) return;
  if (!trim_) trim_ = wal_file_bytes() > options_.wal_trim_bytes();
  const Attempt attempt =
      try_restart(trim_ ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART);
  if (attempt.reason.empty()) {
    note_completed(attempt, start);
  } else {
    note_deferred(attempt, start);
  }
}

// The file's length is looked at only when a restart is due anyway, at the first message, or
// when the WAL started over without one: not on every message.
void WalCheckpointer::look_at_file_when_asked() {
  if (std::exchange(look_at_file_, false) && !trim_)
    trim_ = wal_file_bytes() > options_.wal_trim_bytes();
}

bool WalCheckpointer::waiting_for_marked_reads(Clock::time_point now) {
  if (!marked_) return false;
  if (gate_ && gate_->marked_in_flight()) {
    not_before_ = now + options_.first_backoff;
    return true;
  }
  marked_ = false;
  after_long_read_ = marked_age_ + (now - marked_at_) >= options_.max_drain_timeout;
  return false;
}

WalCheckpointer::Attempt WalCheckpointer::try_restart(int mode) {
  Attempt attempt;
  // A read in flight has run longer than any wait already: shutting the gate would hold the
  // other reads for nothing.
  if (gate_ && gate_->oldest_in_flight() >= options_.max_drain_timeout) {
    attempt.reason = kPooledReads;
    return attempt;
  }

  // First, with reads going on, copy back every page that no read still needs (the bulk of the
  // work, with its syncs), so that the reads are held only for the short rest.
  int log_frames = -1;
  int checkpointed = -1;
  (void)sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                  &checkpointed);

  // Taken in this order and let go in reverse: the write turn (so administration work that
  // commits in steps lets the checkpoint in between two steps), then the gate.
  std::optional<base::TurnLock::Turn> turn =
      turns_ ? turns_->take_until(Clock::now() + options_.busy_timeout) : std::nullopt;
  if (turns_ && !turn) {
    attempt.reason = "write turn busy";
    return attempt;
  }
  const auto shut_at = Clock::now();
  if (gate_ && !gate_->shut_and_drain(next_drain_wait())) {
    attempt.reason = kPooledReads;
  } else {
    sqlite3_busy_timeout(db_.raw(), static_cast<int>(options_.busy_timeout.count()));
    attempt.rc = sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, mode, &log_frames, &checkpointed);
    sqlite3_busy_timeout(db_.raw(), kBusyTimeoutMs);
    if (attempt.rc != SQLITE_OK) attempt.reason = "other connections still reading or writing";
  }
  if (gate_) gate_->open();
  attempt.held = Clock::now() - shut_at;
  return attempt;
}

// Twice as long as the last wait when pooled reads outlasted it, and at least what the WAL's
// length asks for; after long reads, the first wait again (the WAL grew while nobody was held).
std::chrono::milliseconds WalCheckpointer::next_drain_wait() {
  if (std::exchange(after_long_read_, false)) {
    drain_wait_ = options_.drain_timeout;
  } else {
    drain_wait_ = std::min(options_.max_drain_timeout,
                           std::max(options_.drain_timeout_at(frames_), 2 * drain_wait_));
  }
  return drain_wait_;
}

// Logged only now, with the gate open and the turn given back.
void WalCheckpointer::note_completed(const Attempt& attempt, Clock::time_point start) {
  const unsigned long long frames = static_cast<unsigned long long>(frames_);
  const uint64_t deferred = std::exchange(deferred_in_a_row_, 0);
  const bool truncated = std::exchange(trim_, false);
  frames_ = 0;
  backoff_ = options_.first_backoff;
  drain_wait_ = {};
  not_before_ = {};
  std::vector<log::Field> fields{{"wal_frames", frames},
                                 {"duration_ms", whole_ms(Clock::now() - start)},
                                 {"reads_held_ms", whole_ms(attempt.held)}};
  if (truncated) fields.emplace_back("truncated", true);
  if (deferred > 0 || truncated) {
    fields.emplace_back("deferred", static_cast<unsigned long long>(deferred));
    log::info(kTarget, "wal checkpoint completed", std::move(fields));
  } else {
    log::debug(kTarget, "wal checkpoint completed", std::move(fields));
  }
}

// Pooled reads that outlasted the wait: they are marked, and the next attempt comes once they
// have ended, waiting twice as long. Anything else (other connections, the write turn): the
// back-off doubles.
void WalCheckpointer::note_deferred(const Attempt& attempt, Clock::time_point start) {
  std::chrono::milliseconds retry_in = options_.first_backoff;
  if (attempt.reason == kPooledReads && gate_) {
    gate_->mark_in_flight();
    marked_ = true;
    marked_at_ = Clock::now();
    marked_age_ = gate_->oldest_in_flight();
  } else {
    retry_in = backoff_;
    backoff_ = std::min(backoff_ * 2, options_.max_backoff);
    drain_wait_ = {};
  }
  not_before_ = Clock::now() + retry_in;
  std::vector<log::Field> fields{{"wal_frames", static_cast<unsigned long long>(frames_)},
                                 {"reason", attempt.reason},
                                 {"retry_in_ms", whole_ms(retry_in)},
                                 {"duration_ms", whole_ms(Clock::now() - start)},
                                 {"reads_held_ms", whole_ms(attempt.held)}};
  const int rc = attempt.rc & 0xff;
  if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
    fields.emplace_back("error", std::string(sqlite3_errstr(attempt.rc)));
  // The first deferral of a run at info, the later ones (a long read may defer it for a while)
  // at debug; the checkpoint that finally completes says how many there were.
  if (deferred_in_a_row_++ == 0) {
    log::info(kTarget, "wal checkpoint deferred", std::move(fields));
  } else {
    log::debug(kTarget, "wal checkpoint deferred", std::move(fields));
  }
}

}  // namespace tarnel::engine
