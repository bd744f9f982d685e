/*
 * Registers, describes and disables operational collections in the operational_collections table.
 * A registration is checked in full before any connection opens. It is then inserted together with
 * a provenance event in one transaction, and the stored row is read back through describe on a
 * fresh connection. Every row read goes through load_operational_collection_record, which maps the
 * ten columns with map_operational_collection_row. Disabling reloads the row inside its
 * transaction after the update, so the audit event and the result carry the stored disabled_at.
 */
#include "engine/operational/registry.h"

#include "engine/audit/audit.h"
#include "engine/operational/contract.h"
#include "engine/operational/filter_fields.h"
#include "engine/operational/operational.h"
#include "engine/operational/payload.h"
#include "engine/operational/retention.h"
#include "engine/operational/secondary_index.h"

namespace tarnel::engine {

namespace {

// Wraps a check's message as an InvalidWrite; the retention check alone passes its parser's error
// through unwrapped.
EngineError invalid(std::string text) {
  return EngineError::invalid_write(std::move(text));
}

// The request's checks, in their order; the first failure's text.
EngineStatus check_register_request(const OperationalRegisterRequest& r) {
  // The order below decides which message a request with several faults gets: an empty name and a
  // format_version of 0 reports only the name. Emptiness of filter_fields_json is checked early,
  // but its parse runs last, after the contract, index and version checks.
  if (is_blank_name(r.name))
    return base::err(invalid("operational collection name must not be empty"));
  if (r.schema_json.empty())
    return base::err(invalid("operational collection schema_json must not be empty"));
  if (r.retention_json.empty())
    return base::err(invalid("operational collection retention_json must not be empty"));
  // Retention reads the policy of an append_only_log collection on every plan and run, and no
  // method changes it later: one that cannot run is refused now, with the error a run would give.
  if (r.kind == OperationalCollectionKind::AppendOnlyLog) {
    if (auto p = parse_operational_retention_policy(r.retention_json); !p.ok())
      return base::err(std::move(p).error());
  }
  if (r.filter_fields_json.empty())
    return base::err(invalid("operational collection filter_fields_json must not be empty"));
  // validation_json is parsed even when empty, and any parser error becomes an InvalidWrite.
  if (auto c = parse_operational_validation_contract(r.validation_json); !c.ok())
    return base::err(invalid(std::move(c).error()));
  // The index definitions are parsed for the requested kind, as the repairs later parse them from
  // the stored row.
  if (auto i = parse_operational_secondary_indexes_json(r.secondary_indexes_json, r.kind); !i.ok())
    return base::err(invalid(std::move(i).error()));
  if (r.format_version < 1)
    return base::err(invalid("operational collection format_version must be positive"));
  if (auto f = parse_operational_filter_fields(r.filter_fields_json); !f.ok())
    return base::err(invalid(std::move(f).error()));
  return {};
}

}  // namespace

base::SqlResult<OperationalCollectionRecord> map_operational_collection_row(const base::Stmt& row) {
  OperationalCollectionRecord r;
  const std::string kind_text = row.column_text(1);
  std::optional<OperationalCollectionKind> kind = operational_collection_kind_from_text(kind_text);
  // The kind is checked before any field is filled, so an unknown kind yields no partial record; a
  // stored kind text 'x' fails as SQLITE_MISMATCH naming column 1 with 'x' quoted.
  if (!kind) {
    return base::err(
        base::SqliteError{SQLITE_MISMATCH,
                          "Conversion error from type Text at index: 1, unknown operational "
                          "collection kind " +
                              single_quoted(kind_text)});
  }
  r.name = row.column_text(0);
  r.kind = *kind;
  r.schema_json = row.column_text(2);
  r.retention_json = row.column_text(3);
  r.filter_fields_json = row.column_text(4);
  r.validation_json = row.column_text(5);
  r.secondary_indexes_json = row.column_text(6);
  r.format_version = row.column_int(7);
  r.created_at = row.column_int(8);
  // The only nullable column read; NULL maps to an empty optional, meaning enabled.
  r.disabled_at = row.column_opt_int(9);
  return r;
}

EngineResult<std::optional<OperationalCollectionRecord>> load_operational_collection_record(
    base::Db& db, std::string_view name) {
  // Cached, so repeated loads on one connection reuse the prepared statement.
  TARNEL_ASSIGN_OR_RETURN(st,
                          db.prepare_cached("SELECT " + std::string(kOperationalCollectionColumns) +
                                            " FROM operational_collections WHERE name = ?1"));
  TARNEL_TRY(st.bind_text(1, name));
  // Only the first matching row is stepped.
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  if (!found) return std::optional<OperationalCollectionRecord>{};
  TARNEL_ASSIGN_OR_RETURN(record, map_operational_collection_row(st));
  return std::optional<OperationalCollectionRecord>(std::move(record));
}

EngineResult<OperationalCollectionRecord> register_operational_collection(
    const AdminContext& context, const OperationalRegisterRequest& request) {
  // Checks run before connecting, so a refused request opens no connection and writes nothing.
  TARNEL_TRY(check_register_request(request));
  {
    // The inner scope ends the transaction and releases this connection before describe opens its
    // own.
    TARNEL_ASSIGN_OR_RETURN(db, context.connect());
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    // created_at comes from the database clock; disabled_at is left out of the insert.
    TARNEL_ASSIGN_OR_RETURN(
        insert, db.prepare("INSERT INTO operational_collections (name, kind, schema_json, "
                           "retention_json, filter_fields_json, validation_json, "
                           "secondary_indexes_json, format_version, created_at) VALUES (?1, ?2, "
                           "?3, ?4, ?5, ?6, ?7, ?8, unixepoch())"));
    TARNEL_TRY(insert.bind(request.name, operational_collection_kind_text(request.kind),
                           request.schema_json, request.retention_json, request.filter_fields_json,
                           request.validation_json, request.secondary_indexes_json,
                           request.format_version));
    TARNEL_TRY(insert.run());
    // Written in the same transaction, so the row and its event are committed together.
    TARNEL_TRY(persist_simple_provenance_event(
        db, "operational_collection_registered", request.name,
        json::Value::object({{"format_version", json::Value::i64(request.format_version)},
                             {"kind", json::Value::string(std::string(
                                          operational_collection_kind_text(request.kind)))}})));
    TARNEL_TRY(tx.commit());
  }
  // Read back after commit so the caller gets the stored row with its created_at; a missing row
  // here is a bridge error, not a not-registered one.
  TARNEL_ASSIGN_OR_RETURN(record, describe_operational_collection(context, request.name));
  if (!record) return base::err(EngineError::bridge("registered collection missing after commit"));
  return std::move(*record);
}

EngineResult<std::optional<OperationalCollectionRecord>> describe_operational_collection(
    const AdminContext& context, std::string_view name) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  return load_operational_collection_record(db, name);
}

EngineResult<OperationalCollectionRecord> disable_operational_collection(
    const AdminContext& context, std::string_view name) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_ASSIGN_OR_RETURN(before, load_operational_collection_record(db, name));
  if (!before) return base::err(operational_collection_not_registered(name));
  // Only an enabled collection is updated, so a second disable keeps the first disabled_at.
  const bool changed = !before->disabled_at;
  if (changed) {
    TARNEL_ASSIGN_OR_RETURN(
        update,
        db.prepare("UPDATE operational_collections SET disabled_at = unixepoch() WHERE name = ?1"));
    TARNEL_TRY(update.bind_text(1, name));
    TARNEL_TRY(update.run());
  }
  // Reloaded inside the transaction so the audit payload and the result carry the timestamp the
  // update stored.
  TARNEL_ASSIGN_OR_RETURN(after, load_operational_collection_record(db, name));
  if (!after) return base::err(EngineError::bridge("operational collection missing after disable"));
  // The event is written on every call: disabling twice yields two events, the second with changed
  // false and the same disabled_at.
  TARNEL_TRY(persist_simple_provenance_event(
      db, "operational_collection_disabled", name,
      json::Value::object(
          {{"changed", json::Value::boolean(changed)},
           {"disabled_at",
            after->disabled_at ? json::Value::i64(*after->disabled_at) : json::Value::null()}})));
  TARNEL_TRY(tx.commit());
  return std::move(*after);
}

}  // namespace tarnel::engine
