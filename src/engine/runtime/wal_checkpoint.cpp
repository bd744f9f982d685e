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
  // The file's length is looked at only when a restart is due anyway, at the first message, or
  // when the WAL started over without one: not on every message.
  if (std::exchange(look_at_file_, false) && !trim_)
    trim_ = wal_file_bytes() > options_.wal_trim_bytes();
  if (!due()) return;
  const auto start = Clock::now();
  if (start < not_before_) return;
  if (!trim_) trim_ = wal_file_bytes() > options_.wal_trim_bytes();
  const int mode = trim_ ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART;

  // First, with reads going on, copy back every page that no read still needs (the bulk of the
  // work, with its syncs), so that the reads are held only for the short rest.
  int log_frames = -1;
  int checkpointed = -1;
  (void)sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                  &checkpointed);

  std::string_view reason;
  int rc = SQLITE_OK;
  Clock::duration held{};
  {
    // Taken in this order and let go in reverse: the write turn (so administration work that
    // commits in steps lets the checkpoint in between two steps), then the gate.
    std::optional<base::TurnLock::Turn> turn =
        turns_ ? turns_->take_until(Clock::now() + options_.busy_timeout) : std::nullopt;
    if (turns_ && !turn) {
      reason = "write turn busy";
    } else {
      const auto shut_at = Clock::now();
      // Twice as long as the last wait when pooled reads outlasted it, and at least what the
      // WAL's length asks for.
      drain_wait_ = std::min(options_.max_drain_timeout,
                             std::max(options_.drain_timeout_at(frames_), 2 * drain_wait_));
      if (gate_ && !gate_->shut_and_drain(drain_wait_)) {
        reason = kPooledReads;
      } else {
        sqlite3_busy_timeout(db_.raw(), static_cast<int>(options_.busy_timeout.count()));
        rc = sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, mode, &log_frames, &checkpointed);
        sqlite3_busy_timeout(db_.raw(), kBusyTimeoutMs);
        if (rc != SQLITE_OK) reason = "other connections still reading or writing";
      }
      if (gate_) gate_->open();
      held = Clock::now() - shut_at;
    }
  }

  // Logged only now, with the gate open and the turn given back.
  const unsigned long long frames = static_cast<unsigned long long>(frames_);
  const unsigned long long duration_ms = whole_ms(Clock::now() - start);
  if (reason.empty()) {
    const uint64_t deferred = std::exchange(deferred_in_a_row_, 0);
    const bool truncated = std::exchange(trim_, false);
    frames_ = 0;
    backoff_ = options_.first_backoff;
    drain_wait_ = {};
    not_before_ = {};
    std::vector<log::Field> fields{
        {"wal_frames", frames}, {"duration_ms", duration_ms}, {"reads_held_ms", whole_ms(held)}};
    if (truncated) fields.emplace_back("truncated", true);
    if (deferred > 0 || truncated) {
      fields.emplace_back("deferred", static_cast<unsigned long long>(deferred));
      log::info(kTarget, "wal checkpoint completed", std::move(fields));
    } else {
      log::debug(kTarget, "wal checkpoint completed", std::move(fields));
    }
    return;
  }

  // Pooled reads that outlasted a wait shorter than the longest: the next attempt comes soon and
  // waits twice as long. Anything else (a pooled read longer than the longest wait, other
  // connections): the back-off doubles, so that a read that outlasts every wait does not keep
  // the other reads held most of the time.
  std::chrono::milliseconds retry_in = options_.first_backoff;
  if (reason != kPooledReads || drain_wait_ >= options_.max_drain_timeout) {
    retry_in = backoff_;
    backoff_ = std::min(backoff_ * 2, options_.max_backoff);
  }
  if (reason != kPooledReads) drain_wait_ = {};
  not_before_ = Clock::now() + retry_in;
  std::vector<log::Field> fields{{"wal_frames", frames},
                                 {"reason", reason},
                                 {"retry_in_ms", whole_ms(retry_in)},
                                 {"duration_ms", duration_ms},
                                 {"reads_held_ms", whole_ms(held)}};
  if ((rc & 0xff) != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED)
    fields.emplace_back("error", std::string(sqlite3_errstr(rc)));
  // The first deferral of a run at info, the later ones (a long read may defer it for a while)
  // at debug; the checkpoint that finally completes says how many there were.
  if (deferred_in_a_row_++ == 0) {
    log::info(kTarget, "wal checkpoint deferred", std::move(fields));
  } else {
    log::debug(kTarget, "wal checkpoint deferred", std::move(fields));
  }
}

}  // namespace tarnel::engine
