// The rewrite of the leaf separator in the property full-text rows of a file written before the
// separator was a run of private-use characters (query::kLeafSeparator). A trigram table matched
// ordinary words inside the old separator, so every table's stored text is rewritten once, at the
// first open by this release, before the engine answers anything.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/db.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine::leaf_separators {

// The separator of earlier files: the same length as query::kLeafSeparator, so that every stored
// position stays valid when one replaces the other.
inline constexpr std::string_view kFormerSeparator = " tarneldbphrasebreaksentinel ";

// Rows looked at per transaction: each commits on its own, so the log of a rewrite stays the
// size of one batch and a kill loses at most the batch in flight, which the next open redoes.
inline constexpr size_t kBatchRows = 2000;

// Rewrites, in every table listed in fts_leaf_separator_rewrite (its migration lists every
// property full-text table and the rebuild's staged rows), kFormerSeparator into
// query::kLeafSeparator in each text column, `batch_rows` rows (by rowid) per immediate
// transaction, which also records how far the table is done; a table's entry goes with its last
// batch. Resumes where an interrupted open stopped; with no entry left it only reads the empty
// list. Fails with Sqlite (the batch in flight rolled back). Logs "rewriting leaf separators"
// (INFO) after the first batch that rewrote rows, and "leaf separators rewritten" at the end.
// REQUIRES: `db` is read-write, in autocommit mode, and no other engine uses the file yet.
EngineStatus finish_rewrite(base::Db& db, size_t batch_rows = kBatchRows);

}  // namespace tarnel::engine::leaf_separators
