// The operational mutations of one source: what its trace lists and counts, and what its excision
// takes back (the mutations, and the current rows replayed without them).

#include "engine/operational/current_replay.h"
#include "engine/operational/derived_rows.h"
#include "engine/operational/operational.h"
#include "engine/operational/secondary_index.h"

namespace tarnel::engine {
namespace {

// Column 0 of every row of `sql` with `source_ref` bound as its one parameter, in row order.
EngineResult<std::vector<std::string>> texts_of_source(base::Db& db, std::string_view sql,
                                                       std::string_view source_ref) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind_text(1, source_ref));
  TARNEL_ASSIGN_OR_RETURN(texts, st.collect_texts());
  return texts;
}

}  // namespace

EngineResult<std::vector<std::string>> operational_mutation_ids_of_source(
    base::Db& db, std::string_view source_ref) {
  return texts_of_source(db,
                         "SELECT id FROM operational_mutations WHERE source_ref = ?1 ORDER "
                         "BY mutation_order",
                         source_ref);
}

EngineResult<int64_t> count_operational_mutations_of_source(base::Db& db,
                                                            std::string_view source_ref) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT count(*) FROM operational_mutations WHERE source_ref = ?1"));
  TARNEL_TRY(st.bind_text(1, source_ref));
  TARNEL_ASSIGN_OR_RETURN(has_row, st.step());
  return has_row ? st.column_int(0) : int64_t{0};
}

EngineResult<std::vector<std::string>> latest_state_collections_of_source(
    base::Db& db, std::string_view source_ref) {
  return texts_of_source(
      db,
      "SELECT DISTINCT m.collection_name FROM operational_mutations m JOIN "
      "operational_collections c ON c.name = m.collection_name WHERE m.source_ref "
      "= ?1 AND c.kind = 'latest_state' ORDER BY m.collection_name",
      source_ref);
}

EngineStatus delete_operational_mutations_of_source(base::Db& db, std::string_view source_ref,
                                                    const std::vector<std::string>& collections) {
  TARNEL_TRY(clear_operational_current_rows(db, collections));
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare_cached("DELETE FROM operational_mutations WHERE source_ref = ?1"));
  TARNEL_TRY(st.bind_text(1, source_ref));
  TARNEL_TRY(st.run());
  return {};
}

EngineStatus replay_operational_current_rows(base::Db& db,
                                             const std::vector<std::string>& collections) {
  TARNEL_TRY(rebuild_operational_current_rows(db, collections));
  // The 'current' index entries went with the rows; derived again from the fresh rows, they let
  // an indexed read find the keys that are current now.
  for (const std::string& name : collections) {
    TARNEL_ASSIGN_OR_RETURN(record, load_operational_collection_record(db, name));
    if (!record) continue;
    auto definitions =
        parse_operational_secondary_indexes_json(record->secondary_indexes_json, record->kind);
    if (!definitions.ok())
      return base::err(EngineError::invalid_write(std::move(definitions).error()));
    if (definitions->empty()) continue;
    TARNEL_TRY(rebuild_operational_secondary_index_entries(db, name, record->kind, *definitions));
  }
  return {};
}

}  // namespace tarnel::engine
