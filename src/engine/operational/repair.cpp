/*
 * Rebuilds an operational collection's derived rows from its mutation log and checks its stored
 * payloads against its contract. Each entry point opens its own connection and loads the registry
 * row with load_operational_collection_record. The two rebuilds hold one transaction from the
 * first read to the commit, with their provenance event written last inside it, so a failing step
 * returns before anything is committed. The history check opens no transaction: it reads the
 * mutations in mutation_order into memory, then validates each non-delete payload and reports
 * violations as issues.
 */
#include "engine/operational/repair.h"

#include <utility>

#include "base/db.h"
#include "engine/audit/audit.h"
#include "engine/operational/collection_kind.h"
#include "engine/operational/contract.h"
#include "engine/operational/current_replay.h"
#include "engine/operational/derived_rows.h"
#include "engine/operational/registry.h"
#include "engine/operational/secondary_index.h"

namespace tarnel::engine {
namespace {

// The names of the collections a current-row rebuild covers.
EngineResult<std::vector<std::string>> latest_state_names(
    base::Db& db, const std::optional<std::string>& collection_name) {
  // With a name, the collection must exist and its stored kind text must be latest_state; any
  // other kind fails as InvalidWrite.
  if (collection_name) {
    TARNEL_ASSIGN_OR_RETURN(st,
                            db.prepare("SELECT kind FROM operational_collections WHERE name = ?1"));
    TARNEL_TRY(st.bind_text(1, *collection_name));
    TARNEL_ASSIGN_OR_RETURN(found, st.step());
    if (!found) return base::err(operational_collection_not_registered(*collection_name));
    if (st.column_text(0) != "latest_state") {
      return base::err(EngineError::invalid_write(
          "operational collection " + single_quoted(*collection_name) + " is not latest_state"));
    }
    return std::vector<std::string>{*collection_name};
  }
  // Without a name, every latest_state collection is returned, sorted by name; when none is
  // registered the list is empty.
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT name FROM operational_collections WHERE kind = 'latest_state' ORDER "
                     "BY name"));
  TARNEL_ASSIGN_OR_RETURN(texts, st.collect_texts());
  return texts;
}

}  // namespace

EngineResult<OperationalRepairReport> rebuild_operational_current(
    const AdminContext& context, const std::optional<std::string>& collection_name) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_ASSIGN_OR_RETURN(names, latest_state_names(db, collection_name));
  // The current rows of all names are replayed first; the index rebuilds below run after it in the
  // same transaction and see its writes.
  TARNEL_ASSIGN_OR_RETURN(rows_written, rebuild_operational_current_rows(db, names));
  for (const auto& name : names) {
    TARNEL_ASSIGN_OR_RETURN(record, load_operational_collection_record(db, name));
    if (!record) {
      return base::err(EngineError::bridge("operational collection " + single_quoted(name) +
                                           " missing during current rebuild"));
    }
    // Parsed as LatestState because the names were selected by that kind. A collection without
    // definitions is skipped, and the entry counts of these index rebuilds are not reported.
    auto definitions = parse_operational_secondary_indexes_json(
        record->secondary_indexes_json, OperationalCollectionKind::LatestState);
    if (!definitions.ok()) return base::err(EngineError::invalid_write(definitions.error()));
    if (!definitions->empty()) {
      TARNEL_TRY(rebuild_operational_secondary_index_entries(db, record->name, record->kind,
                                                             definitions.value()));
    }
  }
  // Two collections replaying 40 rows give collections_rebuilt 2 and current_rows_rebuilt 40.
  OperationalRepairReport report{names.size(), rows_written};
  // The audit target is '*' when every latest_state collection was rebuilt.
  TARNEL_TRY(persist_simple_provenance_event(
      db, "operational_current_rebuilt", collection_name ? *collection_name : "*",
      json::Value::object(
          {{"collections_rebuilt", json::Value::u64(report.collections_rebuilt)},
           {"current_rows_rebuilt", json::Value::u64(report.current_rows_rebuilt)}})));
  TARNEL_TRY(tx.commit());
  return report;
}

EngineResult<OperationalSecondaryIndexRebuildReport> rebuild_operational_secondary_indexes(
    const AdminContext& context, std::string_view collection_name) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_ASSIGN_OR_RETURN(record, load_operational_collection_record(db, collection_name));
  if (!record) return base::err(operational_collection_not_registered(collection_name));
  // Parsed for the collection's own kind; unlike the current rebuild, the index rebuild below runs
  // even when there are no definitions.
  auto definitions =
      parse_operational_secondary_indexes_json(record->secondary_indexes_json, record->kind);
  if (!definitions.ok()) return base::err(EngineError::invalid_write(definitions.error()));
  // counts.first is the number of mutation entries written, counts.second the number of current
  // entries.
  TARNEL_ASSIGN_OR_RETURN(counts, rebuild_operational_secondary_index_entries(
                                      db, record->name, record->kind, definitions.value()));
  TARNEL_TRY(persist_simple_provenance_event(
      db, "operational_secondary_indexes_rebuilt", collection_name,
      json::Value::object({{"current_entries_rebuilt", json::Value::u64(counts.second)},
                           {"index_count", json::Value::u64(definitions->size())},
                           {"mutation_entries_rebuilt", json::Value::u64(counts.first)}})));
  TARNEL_TRY(tx.commit());
  return OperationalSecondaryIndexRebuildReport{std::string(collection_name), counts.first,
                                                counts.second};
}

EngineResult<OperationalHistoryValidationReport> validate_operational_collection_history(
    const AdminContext& context, std::string_view collection_name) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(record, load_operational_collection_record(db, collection_name));
  if (!record) return base::err(operational_collection_not_registered(collection_name));
  // A contract that fails to parse and one that is absent both fail as InvalidWrite, with
  // different texts.
  auto contract = parse_operational_validation_contract(record->validation_json);
  if (!contract.ok()) return base::err(EngineError::invalid_write(contract.error()));
  if (!contract.value()) {
    return base::err(EngineError::invalid_write("operational collection " +
                                                single_quoted(collection_name) +
                                                " has no validation_json configured"));
  }
  struct Stored {
    std::string id, record_key, op_kind, payload_json;
  };
  // All rows are read into memory first, so the statement's scope closes before any payload is
  // validated.
  std::vector<Stored> stored;
  {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("SELECT id, record_key, op_kind, payload_json FROM operational_mutations "
                       "WHERE collection_name = ?1 ORDER BY mutation_order"));
    TARNEL_TRY(st.bind_text(1, collection_name));
    for (;;) {
      TARNEL_ASSIGN_OR_RETURN(more, st.step());
      if (!more) break;
      stored.push_back(
          {st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)});
    }
  }
  OperationalHistoryValidationReport report;
  report.collection_name = std::string(collection_name);
  for (auto& row : stored) {
    // Deletes are skipped and count toward neither checked_rows nor issues: five mutations with
    // one delete and two bad payloads give checked_rows 4 and invalid_row_count 2.
    if (row.op_kind == "delete") continue;
    ++report.checked_rows;
    auto checked = validate_operational_payload_against_contract(**contract, row.payload_json);
    if (!checked.ok()) {
      report.issues.push_back(
          {std::move(row.id), std::move(row.record_key), std::move(row.op_kind), checked.error()});
    }
  }
  // Equals the issue count, because each failing row adds exactly one issue.
  report.invalid_row_count = report.issues.size();
  return report;
}

}  // namespace tarnel::engine
