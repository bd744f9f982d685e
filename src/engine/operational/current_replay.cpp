/*
 * Replays the mutation log of latest_state collections into their operational_current rows.
 * replay_collection folds one collection's mutations, read in key and mutation order, into a map
 * of final key states. rebuild_operational_current_rows first clears the collections, then inserts
 * one row per key whose final state is a put, all inside the caller's transaction.
 */
#include "engine/operational/current_replay.h"

#include <map>
#include <optional>

#include "engine/operational/mutation_row.h"

namespace tarnel::engine {
namespace {

// The state a key is left in by its newest put or delete: the put's row, or nothing (deleted).
using KeyStates = std::map<std::string, std::optional<OperationalMutationRow>>;

// Example for one key: put p1, put p2, delete leaves no row; put p1, delete, put p3 leaves a row
// carrying p3.
EngineResult<KeyStates> replay_collection(base::Db& db, const std::string& collection) {
  TARNEL_ASSIGN_OR_RETURN(select,
                          db.prepare("SELECT " + std::string(kOperationalMutationColumns) +
                                     " FROM operational_mutations WHERE collection_name = ?1 "
                                     "ORDER BY record_key, mutation_order"));
  TARNEL_TRY(select.bind_text(1, collection));
  KeyStates states;
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(has_row, select.step());
    if (!has_row) break;
    TARNEL_ASSIGN_OR_RETURN(row, map_operational_mutation_row(select));
    if (row.op_kind == "delete") {
      // A deleted key stays in the map as nullopt, so a later put can overwrite it and the rebuild
      // skips it.
      states[row.record_key].reset();
    } else if (row.op_kind == "put") {
      // The key is copied out first, so the subscript does not read from the row that the same
      // statement moves into the map.
      std::string key = row.record_key;
      states[std::move(key)] = std::move(row);
    }
  }
  return states;
}

}  // namespace

EngineStatus clear_operational_current_rows(base::Db& db,
                                            const std::vector<std::string>& collections) {
  TARNEL_ASSIGN_OR_RETURN(
      delete_current,
      db.prepare_cached("DELETE FROM operational_current WHERE collection_name = ?1"));
  TARNEL_ASSIGN_OR_RETURN(delete_entries,
                          db.prepare_cached("DELETE FROM operational_secondary_index_entries "
                                            "WHERE collection_name = ?1 AND subject_kind = "
                                            "'current'"));
  for (const std::string& name : collections) {
    TARNEL_TRY(delete_current.bind_text(1, name));
    TARNEL_TRY(delete_current.run());
    TARNEL_TRY(delete_entries.bind_text(1, name));
    TARNEL_TRY(delete_entries.run());
  }
  return {};
}

EngineResult<uint64_t> rebuild_operational_current_rows(
    base::Db& db, const std::vector<std::string>& collections) {
  TARNEL_TRY(clear_operational_current_rows(db, collections));
  TARNEL_ASSIGN_OR_RETURN(
      insert, db.prepare_cached("INSERT INTO operational_current (collection_name, record_key, "
                                "payload_json, updated_at, last_mutation_id) VALUES (?1, ?2, ?3, "
                                "?4, ?5)"));
  uint64_t written = 0;
  // Each collection's rows go in key order, the map's order; written counts the inserts across all
  // collections.
  for (const std::string& name : collections) {
    TARNEL_ASSIGN_OR_RETURN(states, replay_collection(db, name));
    for (const auto& [key, put] : states) {
      if (!put) continue;
      TARNEL_TRY(insert.bind(name, key, put->payload_json, put->created_at, put->id));
      TARNEL_TRY(insert.run());
      ++written;
    }
  }
  return written;
}

}  // namespace tarnel::engine
