/*
 * Applies a prepared batch's operational writes inside the caller's transaction.
 * apply_operational_writes first re-reads each touched collection's row: it confirms the
 * collection exists and is enabled, checks payloads against the stored validation contract, and
 * loads the stored secondary index definitions. Then, for each write in batch order, it appends a
 * mutation, its index entries and its filter values. For latest_state collections it also replaces
 * the current row and that row's 'current' index entries. Failures return at once as errors, and
 * report-only contract violations are collected in p.operational_warnings.
 */
#include "engine/operational/write_phase.h"

#include <limits>
#include <map>

#include "engine/operational/derived_rows.h"
#include "engine/operational/filter_fields.h"
#include "engine/operational/payload.h"
#include "engine/operational/secondary_index.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine::writer {

namespace {

using IndexDefinitions = std::vector<OperationalSecondaryIndexDefinition>;

// One column of one collection's row; a missing row is a database failure here, since the
// collection was checked to exist a moment ago inside the same transaction.
EngineResult<std::string> collection_text(base::Db& db, std::string_view sql,
                                          const std::string& name) {
  // The query passed in must take the collection name as ?1 and select the wanted column first.
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare_cached(sql));
  TARNEL_TRY(st.bind_text(1, name));
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  if (!row)
    return base::err(EngineError::sqlite(base::SqliteError{
        SQLITE_ERROR, "operational collection " + single_quoted(name) + " has no row"}));
  return st.column_text(0);
}

EngineStatus ensure_collections_writable(base::Db& db, const PreparedWrite& p) {
  for (const auto& [name, kind] : p.operational_collection_kinds) {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare_cached("SELECT disabled_at FROM operational_collections WHERE name = ?1"));
    TARNEL_TRY(st.bind_text(1, name));
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) return base::err(operational_collection_not_registered(name));
    // Any non-null disabled_at marks the collection as disabled, whatever its value.
    if (!st.is_null(0))
      return base::err(EngineError::invalid_write("operational collection " + single_quoted(name) +
                                                  " is disabled"));
  }
  return {};
}

// Checks every write against its collection's contract as stored now; returns the warnings of
// report-only violations.
EngineResult<std::vector<std::string>> check_live_contracts(base::Db& db, const PreparedWrite& p) {
  // Contracts are parsed once per collection, not once per write. A stored contract that fails to
  // parse rejects the whole batch. An empty optional means no contract, and writes to that
  // collection are not checked.
  std::map<std::string, std::optional<OperationalValidationContract>> contracts;
  for (const auto& [name, kind] : p.operational_collection_kinds) {
    TARNEL_ASSIGN_OR_RETURN(
        text, collection_text(
                  db, "SELECT validation_json FROM operational_collections WHERE name = ?1", name));
    auto contract = parse_operational_validation_contract(text);
    if (!contract.ok()) return base::err(EngineError::invalid_write(std::move(contract).error()));
    contracts.emplace(name, std::move(contract).value());
  }
  std::vector<std::string> warnings;
  for (const OperationalWrite& w : p.operational_writes) {
    auto it = contracts.find(w.collection);
    if (it == contracts.end() || !it->second) continue;
    TARNEL_ASSIGN_OR_RETURN(warning, check_operational_write_against_contract(w, *it->second));
    if (warning) warnings.push_back(std::move(*warning));
  }
  return warnings;
}

EngineResult<std::map<std::string, IndexDefinitions>> load_live_secondary_indexes(
    base::Db& db, const PreparedWrite& p) {
  std::map<std::string, IndexDefinitions> live;
  for (const auto& [name, kind] : p.operational_collection_kinds) {
    TARNEL_ASSIGN_OR_RETURN(
        text, collection_text(
                  db, "SELECT secondary_indexes_json FROM operational_collections WHERE name = ?1",
                  name));
    // Definitions are checked against the kind recorded in the prepared write. A stored definition
    // that does not fit that kind fails the batch as InvalidWrite.
    auto indexes = parse_operational_secondary_indexes_json(text, kind);
    if (!indexes.ok()) return base::err(EngineError::invalid_write(std::move(indexes).error()));
    live.emplace(name, std::move(indexes).value());
  }
  return live;
}

}  // namespace

EngineResult<std::optional<std::string>> check_operational_write_against_contract(
    const OperationalWrite& w, const OperationalValidationContract& contract) {
  // Deletes carry no payload to validate, and Disabled contracts check nothing, so both give no
  // warning.
  if (contract.mode == OperationalValidationMode::Disabled || w.op == OperationalWriteOp::Delete)
    return std::optional<std::string>{};
  auto checked = validate_operational_payload_against_contract(contract, w.payload_json);
  if (checked.ok()) return std::optional<std::string>{};
  std::string message = "invalid operational payload for collection " +
                        single_quoted(w.collection) + " " + std::string(operational_op_name(w.op)) +
                        " " + single_quoted(w.record_key) + ": " + std::move(checked).error();
  // Enforce turns the violation into an error that stops the batch. Any other mode returns the
  // message as a warning.
  if (contract.mode == OperationalValidationMode::Enforce)
    return base::err(EngineError::invalid_write(std::move(message)));
  return std::optional<std::string>(std::move(message));
}

EngineStatus apply_operational_writes(base::Db& db, PreparedWrite& p) {
  // Warnings are cleared first, so a reused PreparedWrite never reports those of an earlier run,
  // even when this batch has no writes.
  p.operational_warnings.clear();
  if (p.operational_writes.empty()) return {};

  // These checks run before anything is inserted. A disabled collection, an enforced contract
  // violation or a bad index definition therefore leaves no rows from this call.
  TARNEL_TRY(ensure_collections_writable(db, p));
  TARNEL_ASSIGN_OR_RETURN(warnings, check_live_contracts(db, p));
  p.operational_warnings = std::move(warnings);
  TARNEL_ASSIGN_OR_RETURN(live_indexes, load_live_secondary_indexes(db, p));

  TARNEL_ASSIGN_OR_RETURN(
      counter_value,
      db.query_int("SELECT COALESCE(MAX(mutation_order), 0) FROM operational_mutations"));
  // Orders continue after the highest stored one. With a maximum of 41, the first write gets 42
  // and the next 43. An empty table starts at 1.
  int64_t counter = counter_value.value_or(0);

  TARNEL_ASSIGN_OR_RETURN(insert_mutation,
                          db.prepare_cached("INSERT INTO operational_mutations (id, "
                                            "collection_name, record_key, op_kind, payload_json, "
                                            "source_ref, created_at, mutation_order) VALUES (?1, "
                                            "?2, ?3, ?4, ?5, ?6, unixepoch(), ?7)"));
  TARNEL_ASSIGN_OR_RETURN(insert_entry,
                          db.prepare_cached(kInsertOperationalSecondaryIndexEntrySql));
  TARNEL_ASSIGN_OR_RETURN(insert_filter_value, db.prepare_cached(kInsertOperationalFilterValueSql));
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

  for (const OperationalWrite& w : p.operational_writes) {
    const std::string mutation_id = new_id();
    ++counter;
    // Deletes store the text null as their payload, whatever payload_json holds.
    const std::string_view payload =
        w.op == OperationalWriteOp::Delete ? std::string_view("null") : w.payload_json;

    TARNEL_TRY(insert_mutation.bind(mutation_id, w.collection, w.record_key,
                                    operational_op_name(w.op), payload, w.source_ref, counter));
    TARNEL_TRY(insert_mutation.run());

    // The payload is read once for both its index entries and its filter values.
    const IndexDefinitions& indexes = live_indexes[w.collection];
    const auto fields = p.operational_filter_fields.find(w.collection);
    const bool has_fields = fields != p.operational_filter_fields.end() && !fields->second.empty();
    // The payload is parsed only when there is something to extract. A payload that
    // read_payload_object does not accept gives no index entries and no filter values, but the
    // mutation row is still stored.
    const std::optional<json::Value> parsed =
        indexes.empty() && !has_fields ? std::nullopt : read_payload_object(payload);
    if (parsed) {
      for (const OperationalSecondaryIndexEntry& e :
           extract_secondary_index_entries_for_mutation(indexes, *parsed)) {
        TARNEL_TRY(insert_operational_secondary_index_entry(insert_entry, w.collection, "mutation",
                                                            mutation_id, w.record_key, e));
      }
      if (has_fields) {
        for (const ExtractedOperationalFilterValue& v :
             extract_operational_filter_values(fields->second, *parsed)) {
          TARNEL_TRY(
              insert_operational_filter_value(insert_filter_value, mutation_id, w.collection, v));
        }
      }
    }

    // Only latest_state collections keep current rows, so an append-only write ends here.
    auto kind = p.operational_collection_kinds.find(w.collection);
    if (kind == p.operational_collection_kinds.end() ||
        kind->second != OperationalCollectionKind::LatestState)
      continue;
    // The key's old 'current' entries are removed before the row changes. A delete then leaves
    // none, and a put leaves only the entries derived from its new payload.
    TARNEL_TRY(delete_current_entries.bind(w.collection, w.record_key));
    TARNEL_TRY(delete_current_entries.run());
    if (w.op == OperationalWriteOp::Delete) {
      TARNEL_TRY(delete_current.bind(w.collection, w.record_key));
      TARNEL_TRY(delete_current.run());
    } else {
      TARNEL_TRY(put_current.bind(w.collection, w.record_key, w.payload_json, mutation_id));
      TARNEL_TRY(put_current.run());
      // The current row is read back because its index entries are keyed on what is stored.
      TARNEL_TRY(read_current.bind(w.collection, w.record_key));
      TARNEL_ASSIGN_OR_RETURN(found, read_current.step());
      if (!found) {
        return base::err(EngineError::sqlite(base::SqliteError{
            SQLITE_ERROR, "current row " + single_quoted(w.collection + ":" + w.record_key) +
                              " is missing after its put"}));
      }
      // Values are copied into strings before reset, which frees the cached statement for the next
      // write's bind.
      const std::string current_payload = read_current.column_text(0);
      const int64_t updated_at = read_current.column_int(1);
      const std::string last_mutation_id = read_current.column_text(2);
      read_current.reset();
      // The sort timestamp is the row's stored updated_at. The entries point at last_mutation_id,
      // which the put just set to this mutation's id.
      for (const OperationalSecondaryIndexEntry& e :
           extract_secondary_index_entries_for_current(indexes, current_payload, updated_at)) {
        TARNEL_TRY(insert_operational_secondary_index_entry(insert_entry, w.collection, "current",
                                                            last_mutation_id, w.record_key, e));
      }
    }
  }
  return {};
}

}  // namespace tarnel::engine::writer
