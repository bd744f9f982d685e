// Replacing a registered collection's filter fields, validation contract or secondary index
// definitions: each call checks the new text, stores it exactly as passed, brings the rows derived
// from it in line with the stored history and writes its audit event, in one transaction.

#include <string>
#include <utility>
#include <vector>

#include "engine/audit/audit.h"
#include "engine/operational/contract.h"
#include "engine/operational/derived_rows.h"
#include "engine/operational/filter_fields.h"
#include "engine/operational/operational.h"
#include "engine/operational/secondary_index.h"

namespace tarnel::engine {

namespace {

// Stores one configuration text of a registered collection. `column` is one of the three
// configuration columns, never outside input.
EngineStatus store_text(base::Db& db, std::string_view column, std::string_view name,
                        std::string_view text) {
  // The column name is spliced into the SQL text. bind(name, text) fills ?1 with the name and ?2
  // with the text.
  TARNEL_ASSIGN_OR_RETURN(update, db.prepare("UPDATE operational_collections SET " +
                                             std::string(column) + " = ?2 WHERE name = ?1"));
  TARNEL_TRY(update.bind(name, text));
  // An UPDATE that matches no row succeeds and changes nothing, which is why every caller checks
  // registration first.
  TARNEL_TRY(update.run());
  return {};
}

// The record read again inside the transaction, or Bridge `missing` when it is gone.
EngineResult<OperationalCollectionRecord> reload(base::Db& db, std::string_view name,
                                                 const char* missing) {
  TARNEL_ASSIGN_OR_RETURN(record, load_operational_collection_record(db, name));
  // The record is read after the writes, so it carries the stored text. If the record is missing
  // at this point, the error is Bridge rather than not-registered.
  if (!record) return base::err(EngineError::bridge(missing));
  return std::move(*record);
}

EngineResult<OperationalCollectionRecord> registered(base::Db& db, std::string_view name) {
  TARNEL_ASSIGN_OR_RETURN(record, load_operational_collection_record(db, name));
  // A missing collection becomes the not-registered error that callers see.
  if (!record) return base::err(operational_collection_not_registered(name));
  return std::move(*record);
}

json::Value count(uint64_t n) {
  return json::Value::u64(n);
}

}  // namespace

EngineResult<OperationalCollectionRecord> update_operational_collection_filters(
    const AdminContext& context, std::string_view name, std::string_view filter_fields_json) {
  // Empty text and parse errors are rejected as InvalidWrite before any connection is opened; a
  // parse error carries the parser's message.
  if (filter_fields_json.empty())
    return base::err(
        EngineError::invalid_write("operational collection filter_fields_json must not be empty"));
  auto parsed = parse_operational_filter_fields(filter_fields_json);
  if (!parsed.ok()) return base::err(EngineError::invalid_write(std::move(parsed).error()));
  const std::vector<OperationalFilterField> fields = std::move(parsed).value();

  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_TRY(registered(db, name));
  TARNEL_TRY(store_text(db, "filter_fields_json", name, filter_fields_json));
  {
    // Every filter value of the collection is deleted and then rebuilt from all of its stored
    // mutations, so values of fields no longer listed disappear.
    TARNEL_ASSIGN_OR_RETURN(
        del, db.prepare("DELETE FROM operational_filter_values WHERE collection_name = ?1"));
    TARNEL_TRY(del.bind_text(1, name));
    TARNEL_TRY(del.run());
  }
  // Every mutation is read into memory and the reading statement closed before the first insert.
  std::vector<std::pair<std::string, std::string>> mutations;
  {
    TARNEL_ASSIGN_OR_RETURN(read,
                            db.prepare("SELECT id, payload_json FROM operational_mutations WHERE "
                                       "collection_name = ?1 ORDER BY mutation_order"));
    TARNEL_TRY(read.bind_text(1, name));
    for (;;) {
      TARNEL_ASSIGN_OR_RETURN(row, read.step());
      if (!row) break;
      mutations.emplace_back(read.column_text(0), read.column_text(1));
    }
  }
  uint64_t inserted = 0;
  {
    // `inserted` counts extracted values across all mutations. Example: two mutations that each
    // yield three values give 6, with mutations_backfilled at 2.
    TARNEL_ASSIGN_OR_RETURN(insert, db.prepare_cached(kInsertOperationalFilterValueSql));
    for (const auto& [id, payload] : mutations) {
      for (const ExtractedOperationalFilterValue& v :
           extract_operational_filter_values(fields, payload)) {
        TARNEL_TRY(insert_operational_filter_value(insert, id, name, v));
        ++inserted;
      }
    }
  }
  // The audit event is written inside the same transaction, before the reload and the commit.
  TARNEL_TRY(persist_simple_provenance_event(
      db, "operational_collection_filter_fields_updated", name,
      json::Value::object({{"field_count", count(fields.size())},
                           {"inserted_filter_values", count(inserted)},
                           {"mutations_backfilled", count(mutations.size())}})));
  TARNEL_ASSIGN_OR_RETURN(record,
                          reload(db, name, "operational collection missing after filter update"));
  // The commit comes last, so any failure earlier returns before anything is committed.
  TARNEL_TRY(tx.commit());
  return record;
}

EngineResult<OperationalCollectionRecord> update_operational_collection_validation(
    const AdminContext& context, std::string_view name, std::string_view validation_json) {
  // The contract is parsed only to reject bad text; emptiness is left to the parser.
  // has_validation is false exactly when the stored text is empty.
  if (auto parsed = parse_operational_validation_contract(validation_json); !parsed.ok())
    return base::err(EngineError::invalid_write(std::move(parsed).error()));

  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_TRY(registered(db, name));
  // Only the text and the audit event are written; no derived rows are touched.
  TARNEL_TRY(store_text(db, "validation_json", name, validation_json));
  TARNEL_TRY(persist_simple_provenance_event(
      db, "operational_collection_validation_updated", name,
      json::Value::object({{"has_validation", json::Value::boolean(!validation_json.empty())}})));
  TARNEL_ASSIGN_OR_RETURN(
      record, reload(db, name, "operational collection missing after validation update"));
  TARNEL_TRY(tx.commit());
  return record;
}

EngineResult<OperationalCollectionRecord> update_operational_collection_secondary_indexes(
    const AdminContext& context, std::string_view name, std::string_view secondary_indexes_json) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_ASSIGN_OR_RETURN(before, registered(db, name));
  // Parsing happens inside the transaction, because the definitions are checked against the
  // collection's kind, which is read first. A parse error returns before anything is stored.
  auto parsed = parse_operational_secondary_indexes_json(secondary_indexes_json, before.kind);
  if (!parsed.ok()) return base::err(EngineError::invalid_write(std::move(parsed).error()));
  const std::vector<OperationalSecondaryIndexDefinition> definitions = std::move(parsed).value();
  TARNEL_TRY(store_text(db, "secondary_indexes_json", name, secondary_indexes_json));
  // Rebuilds the index entries from the new definitions. rebuilt.first counts mutation entries and
  // rebuilt.second counts current entries, as the audit fields below name them.
  TARNEL_ASSIGN_OR_RETURN(rebuilt, rebuild_operational_secondary_index_entries(
                                       db, before.name, before.kind, definitions));
  TARNEL_TRY(persist_simple_provenance_event(
      db, "operational_collection_secondary_indexes_updated", name,
      json::Value::object({{"current_entries_rebuilt", count(rebuilt.second)},
                           {"index_count", count(definitions.size())},
                           {"mutation_entries_rebuilt", count(rebuilt.first)}})));
  TARNEL_ASSIGN_OR_RETURN(
      record, reload(db, name, "operational collection missing after secondary index update"));
  TARNEL_TRY(tx.commit());
  return record;
}

}  // namespace tarnel::engine
