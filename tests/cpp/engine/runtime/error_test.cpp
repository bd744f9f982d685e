/*
 * Checks the engine's error values. Each kind reports its fixed message text and a detail without
 * its prefix. SQLite and schema errors pass through TARNEL_TRY into engine results with their kind
 * and inner value kept. file_failure_as_io turns failures to reach the database file into Io
 * errors that name the path. descriptor_shortage finds EMFILE or ENFILE wherever an open met it.
 * The table-driven tests hold each case as a struct row and check every row in one loop; the
 * embedder's error text and identity text are checked last.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/runtime/embedder.h"
#include "engine/runtime/error.h"

namespace tarnel::engine {
namespace {

// One row of the display table: the error as built, the kind it must report and its whole message,
// prefix included.
struct DisplayCase {
  EngineError error;
  EngineErrorKind kind;
  std::string message;
};

// Each factory or wrapped lower-layer error yields its kind's prefix followed by the detail. The
// a"b\c row shows that quotes and backslashes in a kind name are escaped wherever the name appears
// in quotes, so a"b\c is shown as a\"b\\c. Dimension mismatch has no separate prefix: its whole
// text is one sentence.
TEST(EngineErrorTest, EveryKindDisplaysItsFixedText) {
  const std::vector<DisplayCase> cases = {
      {base::SqliteError{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: nodes.row_id"},
       EngineErrorKind::Sqlite, "sqlite error: UNIQUE constraint failed: nodes.row_id"},
      {schema::SchemaError::version_mismatch(26, 25), EngineErrorKind::Schema,
       "schema error: database schema version 26 is newer than engine version 25; upgrade the "
       "engine"},
      {IoError{2, "failed to open lock file /x/a.db.lock: No such file or directory"},
       EngineErrorKind::Io,
       "io error: failed to open lock file /x/a.db.lock: No such file or directory"},
      {EngineError::writer_rejected("writer thread has exited"), EngineErrorKind::WriterRejected,
       "writer actor rejected request: writer thread has exited"},
      {EngineError::writer_timed_out("t"), EngineErrorKind::WriterTimedOut,
       "write timed out (may still commit): t"},
      {EngineError::invalid_write("w"), EngineErrorKind::InvalidWrite, "invalid write request: w"},
      {EngineError::bridge("engine lock poisoned"), EngineErrorKind::Bridge,
       "bridge error: engine lock poisoned"},
      {EngineError::capability_missing("c"), EngineErrorKind::CapabilityMissing,
       "capability missing: c"},
      {EngineError::database_locked("database already in use: /tmp/a.db"),
       EngineErrorKind::DatabaseLocked, "database locked: database already in use: /tmp/a.db"},
      {EngineError::invalid_config("read_pool_size must be >= 1, got 0"),
       EngineErrorKind::InvalidConfig, "invalid configuration: read_pool_size must be >= 1, got 0"},
      {EngineError::embedder_not_configured(), EngineErrorKind::EmbedderNotConfigured,
       "embedder not configured: call Engine::open with a non-None EmbedderChoice to regenerate "
       "vector "
       "embeddings"},
      {EngineError::embedding_change_requires_ack(3), EngineErrorKind::EmbeddingChangeRequiresAck,
       "changing the database-wide embedding identity would invalidate 3 enabled vector index "
       "kinds; "
       "re-invoke with acknowledge_rebuild_impact=true"},
      {EngineError::kind_not_vector_indexed("Doc"), EngineErrorKind::KindNotVectorIndexed,
       "kind \"Doc\" is not vector-indexed; call configure_vec_kind(\"Doc\", VectorSource::Chunks) "
       "before "
       "running semantic_search/raw_vector_search"},
      {EngineError::kind_not_vector_indexed("a\"b\\c"), EngineErrorKind::KindNotVectorIndexed,
       "kind \"a\\\"b\\\\c\" is not vector-indexed; call configure_vec_kind(\"a\\\"b\\\\c\", "
       "VectorSource::Chunks) before running semantic_search/raw_vector_search"},
      {EngineError::dimension_mismatch(384, 768), EngineErrorKind::DimensionMismatch,
       "vector dimension mismatch: expected 384, got 768"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure report, since all cases share this loop.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // Also pins the message's length at 105 characters, a check that does not depend on the expected
  // text above.
  EXPECT_EQ(EngineError::embedder_not_configured().message().size(), 105u);
}

// detail() is the message without its kind's prefix. An SQLite error with empty text still gets a
// detail: for SQLITE_BUSY it is "database is locked", derived from the result code. Where a kind
// has no separate prefix, as dimension mismatch, detail and message are the same text.
TEST(EngineErrorTest, DetailIsTheTextWithoutThePrefix) {
  EXPECT_EQ(EngineError(base::SqliteError{SQLITE_BUSY, ""}).detail(), "database is locked");
  EXPECT_EQ(EngineError(schema::SchemaError::missing_capability("fts5")).detail(),
            "missing sqlite capability: fts5");
  EXPECT_EQ(EngineError::database_locked("database already in use: /a").detail(),
            "database already in use: /a");
  EXPECT_EQ(EngineError::dimension_mismatch(1, 2).detail(),
            "vector dimension mismatch: expected 1, got 2");
}

// Errors of the lower layers pass through TARNEL_TRY into an EngineResult unchanged.
base::SqlStatus failing_sql() {
  // Always fails, so the caller's TARNEL_TRY takes its early return.
  return base::err(base::SqliteError{SQLITE_FULL, "database or disk is full"});
}
schema::SchemaStatus failing_schema() {
  return base::err(schema::SchemaError::version_mismatch(30, 25));
}

// TARNEL_TRY returns the failed status from this function, converted to an EngineError; the return
// after it is not reached in this test.
EngineStatus through_sql() {
  TARNEL_TRY(failing_sql());
  return {};
}
// Same path for a result that carries a value: the schema error becomes the EngineResult<int>'s
// error, and 1 is never returned.
EngineResult<int> through_schema() {
  TARNEL_TRY(failing_schema());
  return 1;
}

// The converted error keeps its kind and the lower-layer value behind it, so the SQLite code and
// the schema's database version stay readable. A version-mismatch schema error wraps no SQLite
// error, so sqlite_error() is null.
TEST(EngineErrorTest, LowerLayerErrorsConvert) {
  auto s = through_sql();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), EngineErrorKind::Sqlite);
  EXPECT_EQ(s.error().sqlite_error()->code, SQLITE_FULL);
  auto r = through_schema();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineErrorKind::Schema);
  EXPECT_EQ(r.error().schema_error()->database_version(), 30u);
  EXPECT_EQ(r.error().sqlite_error(), nullptr);
}

// One row: an error before mapping, the kind it must have after file_failure_as_io, and the mapped
// message.
struct FileFailureCase {
  EngineError error;
  EngineErrorKind kind;
  std::string message;
};

// SQLite I/O and can't-open codes become Io errors that name the database path, extended codes
// such as SQLITE_IOERR_SHORT_READ included. The same holds when such an error is wrapped in a
// schema error. When the SQLite error carries EMFILE or ENFILE as its third field, the message
// tells of the descriptor shortage and the limit to raise. Constraint, busy, version and bridge
// errors come back with their kind and text unchanged.
TEST(EngineErrorTest, FailuresToReachTheFilesAreFileErrors) {
  const std::vector<FileFailureCase> cases = {
      {base::SqliteError{SQLITE_IOERR, "disk I/O error"}, EngineErrorKind::Io,
       "io error: database /d/app.db: disk I/O error"},
      {base::SqliteError{SQLITE_IOERR_SHORT_READ, "disk I/O error (No such file or directory)"},
       EngineErrorKind::Io,
       "io error: database /d/app.db: disk I/O error (No such file or directory)"},
      {base::SqliteError{SQLITE_CANTOPEN, "unable to open database file"}, EngineErrorKind::Io,
       "io error: database /d/app.db: unable to open database file"},
      // Met while a connection was being set up: no schema problem either.
      {schema::SchemaError(base::SqliteError{SQLITE_IOERR_READ, "disk I/O error"}),
       EngineErrorKind::Io, "io error: database /d/app.db: disk I/O error"},
      // Short of a descriptor: what to do about it.
      {base::SqliteError{SQLITE_CANTOPEN, "unable to open database file (Too many open files)",
                         EMFILE},
       EngineErrorKind::Io,
       "io error: no file descriptor left to open /d/app.db (Too many open files): an "
       "administration call that opens a connection of its own holds 2 more while it runs; raise "
       "the limit of open files (ulimit -n, RLIMIT_NOFILE)"},
      {schema::SchemaError(
           base::SqliteError{SQLITE_CANTOPEN, "unable to open database file", ENFILE}),
       EngineErrorKind::Io,
       "io error: no file descriptor left to open /d/app.db (Too many open files in system): an "
       "administration call that opens a connection of its own holds 2 more while it runs; raise "
       "the system's limit of open files (fs.file-max)"},
      // Everything else stays as it was.
      {base::SqliteError{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: nodes.row_id"},
       EngineErrorKind::Sqlite, "sqlite error: UNIQUE constraint failed: nodes.row_id"},
      {base::SqliteError{SQLITE_BUSY, "database is locked"}, EngineErrorKind::Sqlite,
       "sqlite error: database is locked"},
      {schema::SchemaError::version_mismatch(30, 25), EngineErrorKind::Schema,
       "schema error: database schema version 30 is newer than engine version 25; upgrade the "
       "engine"},
      {EngineError::bridge("x"), EngineErrorKind::Bridge, "bridge error: x"},
  };
  for (const FileFailureCase& c : cases) {
    // The path passed here is the one the mapped messages name.
    const EngineError mapped = file_failure_as_io(c.error, "/d/app.db");
    EXPECT_EQ(mapped.kind(), c.kind) << c.message;
    EXPECT_EQ(mapped.message(), c.message);
  }
}

// An error and the errno descriptor_shortage must find in it, or 0 for none.
struct ShortageCase {
  EngineError error;
  int shortage;
};

// Wherever an open meets the limit of open files: the lock file or the database file (Io), a
// connection (SQLite), a connection's set-up (SQLite inside a Schema error).
TEST(EngineErrorTest, ADescriptorShortageIsToldWhereverItIsMet) {
  // Builds a can't-open error whose third field is the system errno the open met.
  auto cantopen = [](int system_errno) {
    return base::SqliteError{SQLITE_CANTOPEN, "unable to open database file", system_errno};
  };
  // The shortage is read from the errno, not from the text. An SQLite read error carrying ENFILE
  // counts as a shortage. A writer rejection whose text says "Too many open files" gives 0, as do
  // EACCES, ENOENT and a zero errno.
  const std::vector<ShortageCase> cases = {
      {io_error_from_errno(EMFILE, "failed to open lock file /d/app.db.lock"), EMFILE},
      {io_error_from_errno(ENFILE, "failed to lock /d/app.db-shm"), ENFILE},
      {cantopen(EMFILE), EMFILE},
      {schema::SchemaError(cantopen(EMFILE)), EMFILE},
      {base::SqliteError{SQLITE_IOERR_READ, "disk I/O error", ENFILE}, ENFILE},
      // Other reasons are no shortage.
      {io_error_from_errno(EACCES, "failed to open lock file /d/app.db.lock"), 0},
      {cantopen(ENOENT), 0},
      {cantopen(0), 0},
      {schema::SchemaError::version_mismatch(30, 25), 0},
      {EngineError::writer_rejected("unable to open database file (Too many open files)"), 0},
  };
  for (const ShortageCase& c : cases) {
    // Streams the message so a failing row can be told apart.
    EXPECT_EQ(descriptor_shortage(c.error), c.shortage) << c.error.message();
  }
}

TEST(EmbedderErrorTest, KindsDisplayTheirText) {
  EXPECT_EQ(EmbedderError::unavailable("no model").message(), "embedder unavailable: no model");
  EXPECT_EQ(EmbedderError::failed("timeout").message(), "embedding failed: timeout");
  // Fields in order are model identity, model version, dimension and normalization policy, as the
  // debug text shows; strings are quoted there and the dimension is not.
  QueryEmbedderIdentity id{"m", "1", 4, "l2"};
  EXPECT_EQ(id.debug_string(),
            "QueryEmbedderIdentity { model_identity: \"m\", model_version: \"1\", dimension: 4, "
            "normalization_policy: \"l2\" }");
}

}  // namespace
}  // namespace tarnel::engine
