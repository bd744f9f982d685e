/*
 * Checks every operational write of a prepared write against the collection it names, before the
 * write goes on. resolve_operational_writes loads each named collection's row at most once through
 * load_collection, keeping the parsed kind, filter fields and contract in a local map. Each write
 * must then suit its collection's kind and, when a contract exists, pass
 * check_operational_write_against_contract. Only when every write passes are the kinds and filter
 * fields copied into the PreparedWrite, so a failure leaves those maps unchanged.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/operational/contract.h"
#include "engine/operational/write_phase.h"

namespace tarnel::engine::writer {

namespace {

// What the resolve phase keeps of one operational collection for the rest of the request.
struct CollectionFacts {
  OperationalCollectionKind kind;
  std::vector<OperationalFilterField> filter_fields;
  std::optional<OperationalValidationContract> contract;
};

// Reads one collection's row and checks it can take writes; fails with InvalidWrite or Sqlite.
EngineResult<CollectionFacts> load_collection(base::Db& db, const std::string& name) {
  TARNEL_ASSIGN_OR_RETURN(
      stmt, db.prepare_cached("SELECT kind, disabled_at, filter_fields_json, validation_json FROM "
                              "operational_collections WHERE name = ?1"));
  TARNEL_TRY(stmt.bind_text(1, name));
  TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
  if (!has_row) return base::err(operational_collection_not_registered(name));
  // The columns are copied into owned strings before the statement is reset below.
  const std::string kind_text = stmt.column_text(0);
  const bool disabled = !stmt.is_null(1);
  const std::string filter_fields_json = stmt.column_text(2);
  const std::string validation_json = stmt.column_text(3);
  stmt.reset();

  // The disabled test comes before the kind is parsed, so a disabled collection with an unreadable
  // kind reports being disabled.
  if (disabled)
    return base::err(EngineError::invalid_write("operational collection " + single_quoted(name) +
                                                " is disabled"));
  std::optional<OperationalCollectionKind> kind = operational_collection_kind_from_text(kind_text);
  if (!kind)
    return base::err(EngineError::invalid_write("unknown operational collection kind " +
                                                single_quoted(kind_text)));

  // Stored filter or contract text that no longer parses fails the write as InvalidWrite rather
  // than being skipped.
  CollectionFacts facts{*kind, {}, std::nullopt};
  auto fields = parse_operational_filter_fields(filter_fields_json);
  if (!fields.ok()) return base::err(EngineError::invalid_write(std::move(fields).error()));
  facts.filter_fields = std::move(fields).value();
  auto contract = parse_operational_validation_contract(validation_json);
  if (!contract.ok()) return base::err(EngineError::invalid_write(std::move(contract).error()));
  facts.contract = std::move(contract).value();
  return facts;
}

}  // namespace

EngineStatus resolve_operational_writes(base::Db& db, PreparedWrite& write) {
  if (write.operational_writes.empty()) return {};
  // Keyed by name, so a request with many writes to one collection reads that row once; the first
  // failing load ends the call.
  std::map<std::string, CollectionFacts> facts;
  for (const auto& w : write.operational_writes) {
    auto it = facts.find(w.collection);
    if (it == facts.end()) {
      TARNEL_ASSIGN_OR_RETURN(loaded, load_collection(db, w.collection));
      it = facts.emplace(w.collection, std::move(loaded)).first;
    }
    const CollectionFacts& f = it->second;
    // Example: an Append to a latest_state collection, or a Put or Delete to an append_only_log
    // one, fails the whole request at that write.
    if (f.kind == OperationalCollectionKind::LatestState && w.op == OperationalWriteOp::Append)
      return base::err(EngineError::invalid_write("operational collection " +
                                                  single_quoted(w.collection) +
                                                  " is latest_state and only accepts Put/Delete"));
    if (f.kind == OperationalCollectionKind::AppendOnlyLog && w.op != OperationalWriteOp::Append)
      return base::err(EngineError::invalid_write("operational collection " +
                                                  single_quoted(w.collection) +
                                                  " is append_only_log and only accepts Append"));
    // A warning found here is not kept: the transaction checks again against the live contract.
    if (f.contract) TARNEL_TRY(check_operational_write_against_contract(w, *f.contract));
  }
  // Filter fields are moved out of the local map, which is not used after this loop.
  for (auto& [name, f] : facts) {
    write.operational_collection_kinds[name] = f.kind;
    write.operational_filter_fields[name] = std::move(f.filter_fields);
  }
  return {};
}

}  // namespace tarnel::engine::writer
