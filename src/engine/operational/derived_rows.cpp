/*
 * Writes the rows derived from operational payloads. Single filter-value rows and secondary index
 * entries go through insert statements the caller prepares. A full rebuild of one collection's
 * index entries deletes them, reads its subjects (current rows for latest_state, mutations
 * otherwise) into memory, extracts entries per subject with the given definitions and inserts
 * them.
 */
#include "engine/operational/derived_rows.h"

namespace tarnel::engine {

base::SqlStatus insert_operational_filter_value(base::Stmt& insert, std::string_view mutation_id,
                                                std::string_view collection_name,
                                                const ExtractedOperationalFilterValue& value) {
  // Values are bound by position, so the caller's insert must take mutation id, collection, field
  // name, string value and integer value in that order.
  TARNEL_TRY(insert.bind(mutation_id, collection_name, value.field_name, value.string_value,
                         value.integer_value));
  return insert.run();
}

base::SqlStatus insert_operational_secondary_index_entry(
    base::Stmt& insert, std::string_view collection_name, std::string_view subject_kind,
    std::string_view mutation_id, std::string_view record_key,
    const OperationalSecondaryIndexEntry& entry) {
  // Binding is positional here too: the statement's parameters must follow this order, with three
  // slot pairs of text and integer after the sort timestamp.
  TARNEL_TRY(insert.bind(collection_name, entry.index_name, subject_kind, mutation_id, record_key,
                         entry.sort_timestamp, entry.slot1_text, entry.slot1_integer,
                         entry.slot2_text, entry.slot2_integer, entry.slot3_text,
                         entry.slot3_integer));
  return insert.run();
}

namespace {

// One stored subject of index entries: a mutation or a current row.
struct IndexSubject {
  std::string mutation_id;
  std::string record_key;
  std::string payload_json;
  int64_t updated_at = 0;  // current rows only
};

base::SqlResult<std::vector<IndexSubject>> read_subjects(base::Db& db, std::string_view sql,
                                                         std::string_view collection_name,
                                                         bool current) {
  std::vector<IndexSubject> subjects;
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind_text(1, collection_name));
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    // The two queries return their columns in different orders; for a current row the mutation id
    // is its last_mutation_id.
    if (current)
      subjects.push_back(
          {st.column_text(3), st.column_text(0), st.column_text(1), st.column_int(2)});
    else
      subjects.push_back({st.column_text(0), st.column_text(1), st.column_text(2), 0});
  }
  return subjects;
}

}  // namespace

EngineResult<std::pair<uint64_t, uint64_t>> rebuild_operational_secondary_index_entries(
    base::Db& db, std::string_view collection_name, OperationalCollectionKind kind,
    const std::vector<OperationalSecondaryIndexDefinition>& definitions) {
  {
    // Kept in its own block so the delete statement goes out of scope before the read starts; it
    // removes entries of both subject kinds.
    TARNEL_ASSIGN_OR_RETURN(
        del,
        db.prepare("DELETE FROM operational_secondary_index_entries WHERE collection_name = ?1"));
    TARNEL_TRY(del.bind_text(1, collection_name));
    TARNEL_TRY(del.run());
  }
  const bool current = kind == OperationalCollectionKind::LatestState;
  // Every subject is read into memory and the reading statement closed before the first insert.
  TARNEL_ASSIGN_OR_RETURN(
      subjects,
      read_subjects(db,
                    current ? "SELECT record_key, payload_json, updated_at, last_mutation_id FROM "
                              "operational_current WHERE collection_name = ?1 ORDER BY updated_at "
                              "DESC, record_key"
                            : "SELECT id, record_key, payload_json FROM operational_mutations "
                              "WHERE collection_name = ?1 ORDER BY mutation_order",
                    collection_name, current));
  TARNEL_ASSIGN_OR_RETURN(insert, db.prepare(kInsertOperationalSecondaryIndexEntrySql));
  uint64_t written = 0;
  for (const IndexSubject& s : subjects) {
    auto entries =
        current
            ? extract_secondary_index_entries_for_current(definitions, s.payload_json, s.updated_at)
            : extract_secondary_index_entries_for_mutation(definitions, s.payload_json);
    for (const OperationalSecondaryIndexEntry& e : entries) {
      TARNEL_TRY(insert_operational_secondary_index_entry(insert, collection_name,
                                                          current ? "current" : "mutation",
                                                          s.mutation_id, s.record_key, e));
      ++written;
    }
  }
  // The pair is {mutation entries, current entries}: an append_only_log collection of 3 mutations
  // yielding 2 entries each returns {6, 0}, and a latest_state one writes back only 'current'
  // entries, so its first count is 0.
  return current ? std::pair<uint64_t, uint64_t>{0, written}
                 : std::pair<uint64_t, uint64_t>{written, 0};
}

}  // namespace tarnel::engine
