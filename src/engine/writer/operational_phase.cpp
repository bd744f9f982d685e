/*
 * Runs inside the write transaction after the graph phases. It first checks again, as stored now,
 * that each collection the request names is registered, enabled, has a readable contract and
 * declares no secondary indexes, and only then writes. Each write gets a fresh mutation id and the
 * next mutation_order, is appended to operational_mutations, and has its declared filter values
 * drawn from the stored payload. For latest_state collections a write also drops the record's
 * current index entries and then deletes or upserts its current row. Every statement is prepared
 * once before the loop and rebound per write, and the first failure returns at once, leaving the
 * rollback to the caller's transaction.
 */
#include "engine/writer/operational_phase.h"

#include <limits>
#include <map>

#include "engine/core/ids.h"
#include "engine/operational/operational_rules.h"
#include "json/record.h"
#include "json/value.h"

namespace tarnel::engine::writer {

namespace {

// A collection's stored secondary_indexes_json. Until collections can declare indexes, only the
// empty list can be honoured; a row declaring indexes was not made by this engine, and writing
// without its entries would leave the indexes silently incomplete, so it is refused.
base::Result<size_t, std::string> read_live_secondary_indexes(std::string_view json) {
  // Only text recognised as an empty list passes, with a count of zero; any other text is refused
  // with the same message, whether or not it is valid JSON.
  if (is_empty_json_list(json)) return size_t{0};
  return base::err(
      std::string("invalid secondary_indexes_json: secondary indexes are not supported yet"));
}

// One column of one collection's row; a missing row is a database failure here, since the
// collection was checked to exist a moment ago inside the same transaction.
EngineResult<std::string> collection_text(base::Db& db, std::string_view sql,
                                          const std::string& name) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare_cached(sql));
  TARNEL_TRY(st.bind_text(1, name));
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  if (!row)
    return base::err(EngineError::sqlite(base::SqliteError{
        SQLITE_ERROR, "operational collection " + single_quoted(name) + " has no row"}));
  // Column 0 is the single column the caller's SELECT names, such as validation_json or
  // secondary_indexes_json.
  return st.column_text(0);
}

EngineStatus ensure_collections_writable(base::Db& db, const PreparedWrite& p) {
  // Iterates the request's collection map, so each named collection is checked once however many
  // writes target it; the kind held in the map is not used here.
  for (const auto& [name, kind] : p.operational_collection_kinds) {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare_cached("SELECT disabled_at FROM operational_collections WHERE name = ?1"));
    TARNEL_TRY(st.bind_text(1, name));
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    // A missing row is a refused write here, unlike in collection_text, because this is the check
    // that establishes the collection exists as stored now.
    if (!row)
      return base::err(EngineError::invalid_write("operational collection " + single_quoted(name) +
                                                  " is not registered"));
    // Any non-null disabled_at, whatever its value, marks the collection disabled.
    if (!st.is_null(0))
      return base::err(EngineError::invalid_write("operational collection " + single_quoted(name) +
                                                  " is disabled"));
  }
  return {};
}

// Checks every write against its collection's contract as stored now; returns the warnings of
// report-only violations.
EngineResult<std::vector<std::string>> check_live_contracts(base::Db& db, const PreparedWrite& p) {
  // One parsed contract per named collection; an empty optional from
  // parse_stored_validation_contract leaves that collection's writes unchecked.
  std::map<std::string, std::optional<OperationalContract>> contracts;
  for (const auto& [name, kind] : p.operational_collection_kinds) {
    TARNEL_ASSIGN_OR_RETURN(
        text, collection_text(
                  db, "SELECT validation_json FROM operational_collections WHERE name = ?1", name));
    // A stored contract that cannot be parsed refuses the whole request with the parser's message,
    // even when none of the writes would have been checked against it.
    auto contract = parse_stored_validation_contract(text);
    if (!contract.ok()) return base::err(EngineError::invalid_write(std::move(contract).error()));
    contracts.emplace(name, std::move(contract).value());
  }
  std::vector<std::string> warnings;
  for (const OperationalWrite& w : p.operational_writes) {
    auto it = contracts.find(w.collection);
    // Writes whose collection is absent from the map or has no contract pass unchecked; for the
    // others the first failing check ends the phase with its error.
    if (it == contracts.end() || !it->second) continue;
    TARNEL_TRY(check_write_against_contract(*it->second, w));
  }
  return warnings;
}

EngineStatus load_live_secondary_indexes(base::Db& db, const PreparedWrite& p) {
  for (const auto& [name, kind] : p.operational_collection_kinds) {
    TARNEL_ASSIGN_OR_RETURN(
        text, collection_text(
                  db, "SELECT secondary_indexes_json FROM operational_collections WHERE name = ?1",
                  name));
    // The returned count is discarded: the call only validates, failing the request for any
    // collection whose stored list is not empty.
    auto indexes = read_live_secondary_indexes(text);
    if (!indexes.ok()) return base::err(EngineError::invalid_write(std::move(indexes).error()));
  }
  return {};
}

}  // namespace

std::vector<OperationalFilterValueRow> extract_operational_filter_values(
    const std::vector<OperationalFilterField>& fields, std::string_view payload) {
  std::vector<OperationalFilterValueRow> rows;
  // With no declared fields the payload is not even parsed.
  if (fields.empty()) return rows;
  auto parsed = json::read<json::Value>(payload);
  // Unparsable text and any non-object value, including the literal null logged for deletes, yield
  // no rows.
  if (!parsed.ok() || parsed->kind() != json::Value::Kind::Object) return rows;
  for (const OperationalFilterField& field : fields) {
    const json::Value* member = parsed->find(field.name);
    if (!member) continue;
    // A string field keeps only a JSON string member; a number under a string field is dropped,
    // not converted.
    if (field.type == OperationalFilterFieldType::String) {
      if (member->kind() == json::Value::Kind::String)
        rows.push_back({field.name, member->as_string(), std::nullopt});
      continue;
    }
    // Every non-string field type is read as an integer: I64 values are kept as is and U64 values
    // only up to INT64_MAX, so 9223372036854775807 is kept while 9223372036854775808 is dropped;
    // any other kind adds no row.
    if (member->kind() == json::Value::Kind::I64) {
      rows.push_back({field.name, std::nullopt, member->as_i64()});
    } else if (member->kind() == json::Value::Kind::U64 &&
               member->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      rows.push_back({field.name, std::nullopt, static_cast<int64_t>(member->as_u64())});
    }
  }
  return rows;
}

EngineStatus apply_operational_writes(base::Db& db, PreparedWrite& p) {
  // Cleared first so warnings left from an earlier run over the same prepared write never survive,
  // even when this request has no operational writes or fails below.
  p.operational_warnings.clear();
  if (p.operational_writes.empty()) return {};

  // Existence and disabled state are checked before the contract and index columns are read,
  // because collection_text treats a missing row as a database failure rather than a refused
  // write.
  TARNEL_TRY(ensure_collections_writable(db, p));
  TARNEL_ASSIGN_OR_RETURN(warnings, check_live_contracts(db, p));
  p.operational_warnings = std::move(warnings);
  TARNEL_TRY(load_live_secondary_indexes(db, p));

  // COALESCE starts an empty log at 0, so the first write gets mutation_order 1; with a stored
  // maximum of 41, three writes take 42, 43 and 44. The read and the inserts share the write
  // transaction, so no other writer takes those numbers in between.
  TARNEL_ASSIGN_OR_RETURN(
      counter_value,
      db.query_int("SELECT COALESCE(MAX(mutation_order), 0) FROM operational_mutations"));
  int64_t counter = counter_value.value_or(0);

  TARNEL_ASSIGN_OR_RETURN(insert_mutation,
                          db.prepare_cached("INSERT INTO operational_mutations (id, "
                                            "collection_name, record_key, op_kind, payload_json, "
                                            "source_ref, created_at, mutation_order) VALUES (?1, "
                                            "?2, ?3, ?4, ?5, ?6, unixepoch(), ?7)"));
  TARNEL_ASSIGN_OR_RETURN(
      insert_entry,
      db.prepare_cached(
          "INSERT INTO operational_secondary_index_entries (collection_name, index_name, "
          "subject_kind, "
          "mutation_id, record_key, sort_timestamp, slot1_text, slot1_integer, slot2_text, "
          "slot2_integer, slot3_text, slot3_integer) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
          "?10, "
          "?11, ?12)"));
  TARNEL_ASSIGN_OR_RETURN(
      insert_filter_value,
      db.prepare_cached(
          "INSERT INTO operational_filter_values (mutation_id, collection_name, field_name, "
          "string_value, integer_value) VALUES (?1, ?2, ?3, ?4, ?5)"));
  TARNEL_ASSIGN_OR_RETURN(delete_current_entries,
                          db.prepare_cached("DELETE FROM operational_secondary_index_entries WHERE "
                                            "collection_name = ?1 AND subject_kind "
                                            "= 'current' AND record_key = ?2"));
  TARNEL_ASSIGN_OR_RETURN(
      delete_current,
      db.prepare_cached(
          "DELETE FROM operational_current WHERE collection_name = ?1 AND record_key = ?2"));
  TARNEL_ASSIGN_OR_RETURN(
      put_current,
      db.prepare_cached(
          "INSERT INTO operational_current (collection_name, record_key, payload_json, updated_at, "
          "last_mutation_id) VALUES (?1, ?2, ?3, unixepoch(), ?4) ON CONFLICT(collection_name, "
          "record_key) DO UPDATE SET payload_json = excluded.payload_json, updated_at = "
          "excluded.updated_at, last_mutation_id = excluded.last_mutation_id"));
  TARNEL_ASSIGN_OR_RETURN(
      read_current,
      db.prepare_cached(
          "SELECT payload_json, updated_at, last_mutation_id FROM operational_current WHERE "
          "collection_name = ?1 AND record_key = ?2"));
  (void)insert_entry;  // no collection declares secondary indexes yet, so no entry is produced

  for (const OperationalWrite& w : p.operational_writes) {
    // Each write gets its own id even when several writes name the same record key, so every write
    // is a separate log row.
    const std::string mutation_id = new_id();
    ++counter;
    // A delete logs the literal JSON null whatever payload it carried, and that same text is what
    // its filter values are drawn from, so a delete stores none.
    const std::string payload =
        w.op == OperationalWriteOp::Delete ? std::string("null") : w.payload_json;

    TARNEL_TRY(insert_mutation.bind_text(1, mutation_id));
    TARNEL_TRY(insert_mutation.bind_text(2, w.collection));
    TARNEL_TRY(insert_mutation.bind_text(3, w.record_key));
    TARNEL_TRY(insert_mutation.bind_text(4, operational_op_name(w.op)));
    TARNEL_TRY(insert_mutation.bind_text(5, payload));
    TARNEL_TRY(insert_mutation.bind_opt_text(6, w.source_ref));
    TARNEL_TRY(insert_mutation.bind_int(7, counter));
    TARNEL_TRY(insert_mutation.run());

    // Filter values are stored only for collections with declared fields in the request's resolved
    // map, and are keyed by the mutation id, so they describe this log row rather than the current
    // row.
    if (auto fields = p.operational_filter_fields.find(w.collection);
        fields != p.operational_filter_fields.end()) {
      for (const OperationalFilterValueRow& v :
           extract_operational_filter_values(fields->second, payload)) {
        TARNEL_TRY(insert_filter_value.bind_text(1, mutation_id));
        TARNEL_TRY(insert_filter_value.bind_text(2, w.collection));
        TARNEL_TRY(insert_filter_value.bind_text(3, v.field_name));
        TARNEL_TRY(insert_filter_value.bind_opt_text(4, v.string_value));
        TARNEL_TRY(insert_filter_value.bind_opt_int(5, v.integer_value));
        TARNEL_TRY(insert_filter_value.run());
      }
    }

    // Append-only collections, and any collection missing from the kind map, keep only the log row
    // and skip the current-row work.
    auto kind = p.operational_collection_kinds.find(w.collection);
    if (kind == p.operational_collection_kinds.end() ||
        kind->second != OperationalCollectionKind::LatestState)
      continue;
    // The record's current index entries are removed before either branch, so a delete leaves none
    // behind and a put starts from an empty set.
    TARNEL_TRY(delete_current_entries.bind_text(1, w.collection));
    TARNEL_TRY(delete_current_entries.bind_text(2, w.record_key));
    TARNEL_TRY(delete_current_entries.run());
    // Deleting a key that has no current row deletes nothing and still succeeds.
    if (w.op == OperationalWriteOp::Delete) {
      TARNEL_TRY(delete_current.bind_text(1, w.collection));
      TARNEL_TRY(delete_current.bind_text(2, w.record_key));
      TARNEL_TRY(delete_current.run());
    } else {
      // An upsert: a new key inserts a row, an existing one has its payload, updated_at and
      // last_mutation_id replaced, so the last write to a key within the request wins.
      TARNEL_TRY(put_current.bind_text(1, w.collection));
      TARNEL_TRY(put_current.bind_text(2, w.record_key));
      TARNEL_TRY(put_current.bind_text(3, w.payload_json));
      TARNEL_TRY(put_current.bind_text(4, mutation_id));
      TARNEL_TRY(put_current.run());
      // The current row is read back because its index entries are keyed on what is stored.
      TARNEL_TRY(read_current.bind_text(1, w.collection));
      TARNEL_TRY(read_current.bind_text(2, w.record_key));
      TARNEL_ASSIGN_OR_RETURN(found, read_current.step());
      // Reset right after the single step so the statement can be rebound for the next write.
      read_current.reset();
      // A put that leaves no row is reported as a database failure, not as a refused write.
      if (!found) {
        return base::err(EngineError::sqlite(base::SqliteError{
            SQLITE_ERROR, "current row " + single_quoted(w.collection + ":" + w.record_key) +
                              " is missing after its put"}));
      }
    }
  }
  return {};
}

}  // namespace tarnel::engine::writer
