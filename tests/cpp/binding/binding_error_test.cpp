/*
 * Checks how each engine error, and one compile failure, turns into the Python exception class and
 * message a caller sees. Each case builds an EngineError through its own factory and is passed
 * where a BindingError is expected, so it goes through an implicit conversion. The helper then
 * renders the result as class name, colon and message, so one string pins both. The kinds that
 * have a class of their own keep the inner error's text, while the general kinds all share
 * TarnelError and differ only in their words.
 */
#include "binding/binding_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "query/ast.h"

namespace tarnel::binding {
namespace {

// Joins the class name that error_class_name gives for the kind with the message. Comparing this
// one string checks the class and the text at once.
std::string raised(const BindingError& e) {
  return std::string(error_class_name(e.kind)) + ": " + e.message;
}

// Every engine kind as a Python caller sees it: the class, and a text that is the inner error's
// own for the kinds with a class of their own, the Python words for the two embedding kinds.
TEST(BindingErrorTest, EveryEngineKindRaisesItsClassAndText) {
  using engine::EngineError;
  // One engine error, paired with the exact "Class: text" it must become once converted.
  struct Case {
    EngineError error;
    std::string expected;
  };
  // The last six kinds all come out as TarnelError, so only their text tells them apart. An empty
  // kind given to kind_not_vector_indexed yields a different explanation rather than quoting an
  // empty name.
  const std::vector<Case> cases = {
      {base::SqliteError{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: nodes.row_id"},
       "SqliteError: UNIQUE constraint failed: nodes.row_id"},
      {schema::SchemaError::version_mismatch(26, 25),
       "SchemaError: database schema version 26 is newer than engine version 25; upgrade the "
       "engine"},
      {engine::IoError{2, "failed to open lock file /x: No such file or directory"},
       "IoError: failed to open lock file /x: No such file or directory"},
      {EngineError::writer_rejected("gone"), "WriterRejectedError: gone"},
      {EngineError::writer_timed_out("t"), "WriterTimedOutError: t"},
      {EngineError::invalid_write("w"), "InvalidWriteError: w"},
      {EngineError::bridge("b"), "BridgeError: b"},
      {EngineError::capability_missing("c"), "CapabilityMissingError: c"},
      {EngineError::database_locked("d"), "DatabaseLockedError: d"},
      {EngineError::invalid_config("read_pool_size must be >= 1, got 0"),
       "TarnelError: read_pool_size must be >= 1, got 0"},
      {EngineError::embedder_not_configured(),
       "TarnelError: embedder not configured: open the Engine with a non-None EmbedderChoice to "
       "regenerate vector embeddings"},
      {EngineError::embedding_change_requires_ack(3),
       "TarnelError: changing the database-wide embedding identity would invalidate 3 enabled "
       "vector index kinds; re-invoke with acknowledge_rebuild_impact=True"},
      {EngineError::kind_not_vector_indexed("Doc"),
       "TarnelError: kind \"Doc\" is not vector-indexed; call configure_vec_kind(json.dumps({"
       "\"kind\": \"Doc\", \"source\": \"chunks\"})) before running "
       "semantic_search/raw_vector_search"},
      {EngineError::kind_not_vector_indexed(""),
       "TarnelError: a vector search needs a root_kind: semantic_search and raw_vector_search "
       "read the vector table of that one kind, and root_kind \"\" names none; search each "
       "vector-indexed kind with its own call"},
      {EngineError::dimension_mismatch(384, 768),
       "TarnelError: vector dimension mismatch: expected 384, got 768"},
  };
  // Each case is checked with EXPECT, so one wrong mapping does not hide the ones after it.
  for (const Case& c : cases) EXPECT_EQ(raised(c.error), c.expected);
  // A compile failure goes through compile_failure, not through the engine conversion. A depth of
  // 51 is one past the maximum of 50 that the message reports.
  EXPECT_EQ(raised(compile_failure(
                query::CompileError::with_count(query::CompileError::Kind::TraversalTooDeep, 51))),
            "CompileError: traversal depth 51 exceeds maximum of 50");
}

}  // namespace
}  // namespace tarnel::binding
