// Keeps the WAL bounded under steady overlapping reads. Runs on the writer thread, on its
// connection.
//
// SQLite's automatic checkpoint copies committed pages back into the database file, but it can
// only start the WAL over from its beginning (and trim the file to journal_size_limit) at a
// moment when no reader uses the WAL. Reads from the pool overlap all the time under load, so
// that moment may never come, and the WAL grows for as long as the load lasts. Once the WAL has
// passed `restart_frames`, the writer thread therefore, between two messages: copies back what it
// can with reads going on (a passive checkpoint), takes the write turn, shuts the read gate and
// waits for the pooled reads in flight to finish, runs a RESTART checkpoint (the rest, after
// which the next commit writes the WAL from its start again), and opens the gate again. The
// file keeps its length, so it stays near the threshold; the reads are held only for the copy
// of the last few pages and its syncs. While restarts are deferred the file grows on, and SQLite
// would trim it only to journal_size_limit when the WAL starts over: a file past
// `wal_trim_bytes` is therefore truncated to nothing (a TRUNCATE checkpoint instead of RESTART)
// by the next restart that succeeds, or, when SQLite started the WAL over by itself, by a
// checkpoint made for that alone.
//
// The writer thread is the place for it: no write of the engine adds to the WAL while the
// checkpoint runs, so it cannot be outrun, and the WAL's length comes for free with each commit.
//
// How long the gate waits for the reads in flight grows: `drain_timeout` at first, twice as long
// after each attempt that pooled reads outlasted, and at least what the WAL's length asks for
// (growing geometrically from `drain_timeout` at the threshold to `max_drain_timeout` at
// wal_trim_bytes), never more than `max_drain_timeout`. The wait ends as soon as the reads in
// flight have finished; it is only a bound. A fixed short wait failed under a steady mix of
// reads: with a dozen reader threads some lending was nearly always longer than 100 ms (a
// grouped read's batch, a search), every attempt gave up and backed off, and meanwhile the
// writes (tens of MiB a second) grew the WAL, every page lookup went through a longer WAL index,
// reads got longer still, and the WAL ran to gigabytes.
//
// Every wait is bounded, and the gate is not shut again for reads that have already outlasted a
// wait: once pooled reads outlast one, the reads still in flight are marked and no attempt shuts
// the gate until the last of them has ended, so the other reads and the writes go on meanwhile;
// nor is it shut while a read in flight has already run longer than the longest wait. Shutting it
// again at once only held every other read, and the writes, for the whole wait, attempt after
// attempt, for as long as one long read ran (a grouped read of seconds: no point read finished for
// 10 s at a time). The WAL grows meanwhile. When the marked reads were long ones (the oldest had
// run past the longest wait by the time they ended), the next attempt waits the first wait again,
// not what the grown WAL asks for: the reads then in flight have only just begun, and one may be
// the next long read. Another connection reading or writing (administration, the rebuild thread,
// another process) only defers the checkpoint: the next attempt comes after a back-off that
// doubles up to `max_backoff`. Between two looks at the marked reads there is `first_backoff`.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/db.h"
#include "base/turn_lock.h"
#include "engine/runtime/read_gate.h"

namespace tarnel::engine {

// WAL frames (pages of 4 KiB with a 24-byte header) past which the WAL is restarted: about
// 32 MiB. Lower would hold the reads more often.
inline constexpr int64_t kWalRestartFrames = 8192;
// The frame count at which each commit runs SQLite's own (passive) checkpoint, as SQLite does by
// default; the commit hook that counts frames takes the place of SQLite's.
inline constexpr int64_t kWalAutoCheckpointFrames = 1000;

struct WalCheckpointOptions {
  int64_t restart_frames = kWalRestartFrames;
  // The WAL file's length past which a restart truncates it: half as much again as the
  // threshold's frames, so the file stays near the threshold after a busy spell (about 48 MiB).
  int64_t wal_trim_bytes() const { return restart_frames * 3 / 2 * (4096 + 24); }
  // How long the gate waits for the pooled reads in flight to finish at first; the wait grows
  // (see above) up to `max_drain_timeout`.
  std::chrono::milliseconds drain_timeout{100};
  std::chrono::milliseconds max_drain_timeout{10000};
  // The least wait for a WAL of `frames` frames: `drain_timeout` up to the threshold, then
  // geometrically more, to `max_drain_timeout` at wal_trim_bytes() (in frames) and beyond.
  std::chrono::milliseconds drain_timeout_at(int64_t frames) const;
  // How long the checkpoint waits for the write turn, and then for other connections' readers
  // and writer, before it gives up for now.
  std::chrono::milliseconds busy_timeout{100};
  std::chrono::milliseconds first_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
};

class WalCheckpointer {
 public:
  using Clock = std::chrono::steady_clock;

  // Installs the commit hook on `db` (the writer's connection, outliving this object). `gate`
  // and `turns` may be null: no pooled reads to hold, no turn to take.
  WalCheckpointer(base::Db& db, std::shared_ptr<ReadGate> gate, base::TurnLock* turns,
                  WalCheckpointOptions options);
  // Removes the commit hook (SQLite's automatic checkpoint comes back).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Restarts the WAL when it has passed its threshold and no back-off holds the attempt back.
  // Outside any transaction of the writer's connection.
  void run_if_due();

  // When an attempt was deferred and the WAL is still past its threshold (or its file still
  // wants trimming): how long until the next attempt is due, so that an idle writer still makes
  // it.
  std::optional<Clock::duration> retry_in() const;

  // The WAL's length in frames as of the last commit on this connection (0 after a restart).
  int64_t wal_frames() const { return frames_; }

 private:
  // What one attempt came to: `reason` is empty when the WAL was restarted.
  struct Attempt {
    std::string_view reason;
    int rc = SQLITE_OK;
    Clock::duration held{};  // how long the gate was shut
  };

  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  bool due() const { return frames_ >= options_.restart_frames || trim_; }
  // The length of the WAL file in bytes; 0 when it cannot be told.
  int64_t wal_file_bytes() const;
  // Notes whether the file is past wal_trim_bytes when a look at it is wanted.
  void look_at_file_when_asked();
  // True while reads marked at a deferral are still in flight: the attempt waits for them,
  // holding nobody, and looks again after `first_backoff`.
  bool waiting_for_marked_reads(Clock::time_point now);
  // The passive checkpoint, the write turn, the gate's drain and the restart itself.
  Attempt try_restart(int mode);
  // How long the gate waits for the reads in flight at this attempt.
  std::chrono::milliseconds next_drain_wait();
  void note_completed(const Attempt& attempt, Clock::time_point start);
  void note_deferred(const Attempt& attempt, Clock::time_point start);

  base::Db& db_;
  std::shared_ptr<ReadGate> gate_;
  base::TurnLock* turns_;
  WalCheckpointOptions options_;
  int64_t frames_ = 0;
  // The file's length wants a look: not looked at yet (another process may have left it long),
  // or the WAL started over since (its frame count went down) and SQLite trimmed the file only
  // to journal_size_limit.
  bool look_at_file_ = true;
  // The file is past wal_trim_bytes: the next checkpoint truncates it.
  bool trim_ = false;
  Clock::time_point not_before_{};
  std::chrono::milliseconds backoff_;
  // The gate's wait at the last attempt, while pooled reads defer the restart (zero otherwise).
  std::chrono::milliseconds drain_wait_{0};
  uint64_t deferred_in_a_row_ = 0;
  // Pooled reads outlasted the last attempt's wait: they are marked at the gate, and no attempt
  // shuts it until they have ended. Since when, and how long the oldest had run then.
  bool marked_ = false;
  Clock::time_point marked_at_{};
  Clock::duration marked_age_{};
  // The marked reads were long ones: the next attempt waits the first wait again.
  bool after_long_read_ = false;
};

}  // namespace tarnel::engine
