// The rewrite of the leaf separator in the property full-text rows of a file written before the
// separator was a run of private-use characters (query::kLeafSeparator). A trigram table matched
// ordinary words inside the old separator, so every table's separators are rewritten once, at the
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
// Bytes of stored text rewritten per transaction at most (one row more may pass it): a trigram
// table writes several times its text to the log.
inline constexpr size_t kBatchBytes = size_t{1} << 20;

// Index pages one step of the closing merge writes, each step its own transaction.
inline constexpr size_t kMergePages = 1000;

// Rewrites, in every table listed in fts_leaf_separator_rewrite (its migration lists every
// property full-text table and the rebuild's staged rows), the separators the engine placed
// between a node's leaves, kFormerSeparator, into query::kLeafSeparator: only where the node's
// position rows (a staged row's own positions) say a separator stands, so a value that holds the
// earlier word itself keeps it. A row the position rows do not account for, and on an "icu" table
// a row holding the separator's run (which that tokenizer reads differently now), is written
// again from its node where the node has a live version and the kind a schema; the latter is
// deleted under the earlier reading (EarlierIcuReading), so the index loses exactly the words it
// had. `batch_rows` rows (by rowid), fewer once their texts reach kBatchBytes, go in one immediate
// transaction, which also records how far the table is done. Then the table's index is merged,
// kMergePages pages a transaction, until the segments that hold the earlier rows are gone; a
// table's entry goes with its last merge step. Resumes where an interrupted open stopped; with no
// entry left it only reads the empty list. Fails with Sqlite (the transaction in flight rolled
// back). Logs "rewriting leaf separators" (INFO) after the first batch that rewrote rows, and "leaf
// separators rewritten" at the end. REQUIRES: `db` is read-write, in autocommit mode, and no other
// engine uses the file yet.
EngineStatus finish_rewrite(base::Db& db, size_t batch_rows = kBatchRows);

}  // namespace tarnel::engine::leaf_separators
