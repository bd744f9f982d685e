// Keeps the WAL bounded, and synced, under any reads. Runs on the writer thread, on its
// connection.
//
// SQLite's automatic checkpoint copies committed pages back into the database file, but it can
// only start the WAL over from its beginning (and trim the file) at a moment when no reader uses
// the WAL. Reads overlap all the time under load, so that moment may never come by itself, and
// the WAL grows for as long as the load lasts. But a read that begins once the WAL has been
// copied whole into the file (every frame backfilled) reads the file itself and does not hold
// the WAL: only the reads already in flight do, and they end on their own time. So the WAL is
// bounded by holding the writes, never the reads: once the WAL has passed `restart_frames`, the
// writer thread, between two messages, copies back what it can with the writes going on (a
// passive checkpoint), then takes the write turn and runs a RESTART checkpoint, which keeps every
// other writer out while it waits for the reads in flight to end, copies the rest, and waits for
// the reads that began before the copy was whole; new reads go on meanwhile. Then the next commit
// writes the WAL from its start again. The writes wait meanwhile (the writer takes no message),
// for about as long as the longest read in flight, plus the copy, plus what remains of the reads
// that began while the reads in flight ended (reads of a second wait about that second at most).
// The checkpoint is called again every few milliseconds while it waits, so that it never waits
// for a read slot that reads begun since have taken afresh (see kHoldSlice).
//
// How long an attempt holds the writes: `brief_hold` while the WAL is under `hold_frames`, so
// that one long read only defers the restart (the writes go on, and the attempt comes again after
// a back-off that doubles up to `max_backoff`); from `hold_frames` on, until the reads in flight
// have ended, at most `max_hold` (a read that outlasts even that only defers the restart, with
// the same back-off, so that the writes' callers, who wait 30 s, are answered). Another
// connection's transaction (administration, the rebuild thread, another process) defers it alike.
// A hold costs the writes what the reads in flight have left to run, whatever the WAL's length:
// beside reads of seconds, writes refilling 48 MiB in a second or two would be held most of the
// time. So after a hold of `long_hold` or more, the writes go on at least `free_run_ratio` times
// as long as they were held before the next such hold (the brief attempts go on meanwhile), and
// the WAL grows further in the meantime, up to `limit_frames`: the price of a restart is paid
// rarely, and the writes keep most of their pace. Holds shorter than `long_hold` (short reads)
// change nothing: the WAL stays near `hold_frames`. The free run is the engine's, whichever of
// its connections held (the writer's, the background rebuild's, a registration's): it is kept
// with their shared WriteHold, so a read that outlasts one hold is not held for again by another
// connection's restart, which would hold the writes twice over for the same read.
// From `limit_frames` on, the WAL's hard bound, the writes are held until the reads in flight
// (and other connections' transactions) have ended, however long that takes: a write's caller
// may then be told that its write timed out and was not stored (the writer passes over a message
// whose sender stopped waiting before it was taken up), but the WAL grows no further whatever
// the reads.
// The hold also ends when the writer's queue is closed, so that the engine's close never waits
// for it.
//
// The file keeps its length after a restart, so it stays near the threshold; a file past
// `wal_trim_bytes` (grown while restarts were deferred, or found so) is truncated to nothing (a
// TRUNCATE checkpoint instead of RESTART) by the next restart that succeeds, or, when SQLite
// started the WAL over by itself, by a checkpoint made for that alone.
//
// With synchronous=NORMAL a commit is not forced onto the disk: SQLite syncs the WAL only before
// a checkpoint copies frames, and a long read keeps a checkpoint from copying anything. So the
// writer syncs the WAL itself once it has grown `sync_frames` since its last sync, bounding what
// a power cut can take.
//
// The writer thread is the place for it: no write of the engine adds to the WAL while the
// checkpoint runs, so it cannot be outrun, and the WAL's length comes for free with each commit.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/db.h"
#include "base/mutex.h"
#include "base/turn_lock.h"

namespace tarnel::engine {

// WAL frames (pages of 4 KiB with a 24-byte header) past which the WAL is restarted: about
// 32 MiB.
inline constexpr int64_t kWalRestartFrames = 8192;
// WAL frames from which a restart holds the writes until the reads in flight have ended: about
// 48 MiB, the WAL's bound under any reads that end within `max_hold`.
inline constexpr int64_t kWalHoldFrames = 12288;
// WAL frames from which a restart holds the writes until the reads in flight have ended, with
// no time limit: about 768 MiB, so that the WAL stays under 1 GiB with the last write before the
// hold whatever the reads.
inline constexpr int64_t kWalLimitFrames = 196608;
// WAL frames written without a sync after which the writer syncs the WAL: about 32 MiB.
inline constexpr int64_t kWalSyncFrames = 8192;
// The frame count at which each commit runs SQLite's own (passive) checkpoint, as SQLite does by
// default; the commit hook that counts frames takes the place of SQLite's.
inline constexpr int64_t kWalAutoCheckpointFrames = 1000;

struct WalCheckpointOptions {
  int64_t restart_frames = kWalRestartFrames;
  int64_t hold_frames = kWalHoldFrames;
  int64_t limit_frames = kWalLimitFrames;
  int64_t sync_frames = kWalSyncFrames;
  // The WAL file's length past which a restart truncates it: the bound's length, so the file
  // stays near the threshold after a busy spell (about 48 MiB).
  int64_t wal_trim_bytes() const { return restart_frames * 3 / 2 * (4096 + 24); }
  // How long an attempt holds the writes for the reads in flight, under `hold_frames` and from
  // there on.
  std::chrono::milliseconds brief_hold{100};
  std::chrono::milliseconds max_hold{20000};
  // A hold for the reads in flight from this long on earns the writes a free run of
  // `free_run_ratio` times its length before the next one (see above).
  std::chrono::milliseconds long_hold{1000};
  int free_run_ratio = 4;
  // How long the checkpoint waits for the write turn before it gives up for now.
  std::chrono::milliseconds turn_timeout{100};
  std::chrono::milliseconds first_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
};

// The options the engines opened from now on bound their log with (the writer's and the
// background rebuild's alike): the defaults above, or a test's.
WalCheckpointOptions engine_wal_checkpoint_options();
// For tests: makes `options` the engines' own from the next open on; nullopt brings the defaults
// back.
void set_engine_wal_checkpoint_options_for_testing(std::optional<WalCheckpointOptions> options);

// Whether a restart of the WAL holds the writes at this moment, for the engine's connections that
// write outside the writer thread (administration calls): SQLite keeps them out while the restart
// waits, and they wait for the hold to end as the engine's own writes do, instead of failing
// after their busy timeout. Each restart marks its hold (WalCheckpointer); any thread may look
// and wait. It also keeps the free run that the engine's long holds earn the writes, which binds
// every restart of the engine, on whichever connection.
class WriteHold {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks the writes held from construction to destruction (the writer thread, around the
  // restart's wait for the reads in flight).
  class Scope {
   public:
    explicit Scope(WriteHold* hold) : hold_(hold) {
      if (hold_) hold_->begin();
    }
    ~Scope() {
      if (hold_) hold_->end();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WriteHold* hold_;
  };

  // Whether the writes are held now.
  bool held() const TARNEL_EXCLUDES(mu_);
  // How many holds have begun so far: a wait that sees the number change has met a hold, even
  // one that began and ended between two looks.
  uint64_t holds_begun() const TARNEL_EXCLUDES(mu_);
  // Waits until the writes are allowed or `deadline` has passed; true when they are allowed.
  bool wait_until_allowed(Clock::time_point deadline) const TARNEL_EXCLUDES(mu_);
  // For tests: threads inside wait_until_allowed.
  size_t waiting_for_testing() const TARNEL_EXCLUDES(mu_);

  // A long hold for the reads in flight earns the writes a free run until `until`; the later of
  // the runs earned so far holds.
  void earn_free_run(Clock::time_point until) TARNEL_EXCLUDES(mu_);
  // Until when the writes run free: before then no restart holds them for the reads in flight
  // (under the WAL's limit).
  Clock::time_point free_run_until() const TARNEL_EXCLUDES(mu_);

 private:
  void begin() TARNEL_EXCLUDES(mu_);
  void end() TARNEL_EXCLUDES(mu_);

  mutable base::Mutex mu_;
  mutable base::CondVar allowed_;
  bool held_ TARNEL_GUARDED_BY(mu_) = false;
  uint64_t holds_begun_ TARNEL_GUARDED_BY(mu_) = 0;
  mutable size_t waiting_ TARNEL_GUARDED_BY(mu_) = 0;
  Clock::time_point free_run_until_ TARNEL_GUARDED_BY(mu_){};
};

class WalCheckpointer {
 public:
  using Clock = std::chrono::steady_clock;

  // Installs the commit hook on `db` (the writer's connection, outliving this object). `turns`
  // may be null: no turn to take. `stop_holding`, when given, is asked while the writes are held
  // (from inside SQLite: it may take a lock held only for moments, never wait for anything
  // longer) and ends the hold when true. `hold`, when given, is the engine's: marked for as long
  // as the writes are held, it keeps the free run too (a checkpointer given none keeps both to
  // itself).
  WalCheckpointer(base::Db& db, base::TurnLock* turns, WalCheckpointOptions options,
                  std::function<bool()> stop_holding = {}, WriteHold* hold = nullptr);
  // Removes the commit hook (SQLite's automatic checkpoint comes back).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Syncs the WAL when it has grown `sync_frames` since its last sync, then restarts it when it
  // has passed its threshold and no back-off holds the attempt back. Outside any transaction of
  // the writer's connection.
  void run_if_due();

  // When an attempt was deferred and the WAL is still past its threshold (or its file still
  // wants trimming): how long until the next attempt is due (a known time: the end of a back-off
  // or of a free run), so that an idle writer still makes it.
  std::optional<Clock::duration> retry_in() const;

  const WalCheckpointOptions& options() const { return options_; }

  // The WAL's length in frames as of the last commit on this connection (0 after a restart).
  int64_t wal_frames() const { return frames_; }

 private:
  // Whether a test keeps the attempt under way, one for the reads in flight, holding past its
  // limit (replace_hold_extension_hook_for_testing).
  bool held_past_limit_for_testing() const;
  // Holds the writes while `hold_now` asks for it (replace_write_hold_hook_for_testing).
  void hold_for_testing(bool (*hold_now)());

  // What one attempt came to: `reason` is empty when the WAL was restarted.
  struct Attempt {
    std::string_view reason;
    int rc = SQLITE_OK;
    Clock::duration held{};  // how long the writes were held
  };

  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  static int on_busy(void* self, int count);
  bool due() const { return frames_ >= options_.restart_frames || trim_; }
  // The WAL file, or null when it cannot be reached.
  sqlite3_file* wal_file() const;
  // The length of the WAL file in bytes; 0 when it cannot be told.
  int64_t wal_file_bytes() const;
  void sync_if_due();
  // Whether an attempt starting at `now` holds the writes until the reads in flight have ended
  // (at most max_hold under the limit), rather than briefly.
  bool holds_for_reads(Clock::time_point now) const;
  // Notes whether the file is past wal_trim_bytes when a look at it is wanted.
  void look_at_file_when_asked();
  // The passive checkpoint, the write turn and the restart itself, holding the writes at most
  // `hold` (none: until the reads in flight have ended).
  Attempt try_restart(int mode, std::optional<std::chrono::milliseconds> hold);
  void note_completed(const Attempt& attempt, Clock::time_point start, bool at_bound);
  void note_deferred(const Attempt& attempt, Clock::time_point start);

  base::Db& db_;
  base::TurnLock* turns_;
  WalCheckpointOptions options_;
  std::function<bool()> stop_holding_;
  std::unique_ptr<WriteHold> own_hold_;  // when given none; hold_ is then this one
  WriteHold* hold_;
  int64_t frames_ = 0;
  // The WAL's length at its last sync (by the writer or by a checkpoint of the writer's).
  int64_t synced_frames_ = 0;
  // The file's length wants a look: not looked at yet (another process may have left it long),
  // or the WAL started over since (its frame count went down) and SQLite trimmed the file only
  // to journal_size_limit.
  bool look_at_file_ = true;
  // The file is past wal_trim_bytes: the next checkpoint truncates it.
  bool trim_ = false;
  // When the next attempt is due after a deferral: under the bound, and from the bound on (only
  // an attempt that held the writes `max_hold` in vain defers that one).
  Clock::time_point not_before_{};
  Clock::time_point bound_not_before_{};
  std::chrono::milliseconds backoff_;
  // While the restart's checkpoint waits: when the hold ends, when the current call of SQLite's
  // checkpoint gives up (to be called again), and whether stop_holding ended the hold.
  Clock::time_point hold_until_{};
  Clock::time_point slice_until_{};
  bool stopped_ = false;
  // The attempt under way holds the writes until the reads in flight have ended (not briefly).
  bool holds_for_reads_ = false;
  uint64_t deferred_in_a_row_ = 0;
};

// For tests: asked on the writer thread each time it looks whether a restart is due (after each
// message, and at each due time). While it answers true, the writer holds the writes as a restart
// does between the slices of its wait (the write turn taken, the writes marked held by WriteHold,
// SQLite's write lock free) and takes no message. Returns the hook it replaces (null: none).
using WriteHoldHook = bool (*)();
WriteHoldHook replace_write_hold_hook_for_testing(WriteHoldHook hook);

// For tests: asked while a restart holds the writes until the reads in flight have ended (not a
// brief attempt). While it answers true, the hold goes on past `max_hold`, as though it were
// longer, so a test can put calls in place inside a hold of any length it needs and then let the
// hold end at its limit. Returns the hook it replaces (null: none).
WriteHoldHook replace_hold_extension_hook_for_testing(WriteHoldHook hook);

}  // namespace tarnel::engine
