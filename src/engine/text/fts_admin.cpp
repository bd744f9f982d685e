// The administration operations of FTS profiles and property FTS schemas: each checks its input
// first, then works on the connection the engine lends to calls about kinds.
#include "base/log.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"

namespace tarnel::engine {

// The result is nullopt when read_fts_profile finds no profile for the kind; the lent connection
// is held only for that read.
EngineResult<std::optional<FtsProfile>> get_fts_profile(const AdminContext& context,
                                                        std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  return read_fts_profile(db, kind);
}

EngineResult<FtsProfile> set_fts_profile(const AdminContext& context, std::string_view kind,
                                         std::string_view tokenizer) {
  // The preset is resolved and its text checked before any connection is lent, so a malformed
  // tokenizer fails without taking one; the resolved text is the one written.
  const std::string_view resolved = resolve_tokenizer_preset(tokenizer);
  TARNEL_TRY(check_tokenizer_text(resolved));
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  // The build check needs the database, so it runs only after lending; it gets both the caller's
  // text and the resolved one.
  TARNEL_TRY(check_tokenizer_builds(db, tokenizer, resolved));
  return write_fts_profile(db, kind, resolved);
}

EngineResult<FtsPropertySchemaRecord> register_fts_property_schema_with_entries(
    const AdminContext& context, const RebuildClient* rebuild_client, std::string_view kind,
    const std::vector<FtsPropertyPathSpec>& entries, const std::optional<std::string>& separator,
    const std::vector<std::string>& exclude_paths, FtsRegistrationMode mode) {
  // Validation runs before lending, so invalid entries or exclude paths fail with no connection
  // taken and nothing written.
  TARNEL_TRY(validate_fts_property_schema(entries, exclude_paths));
  // A missing separator means a single space.
  const std::string effective_separator = separator.value_or(" ");
  // One connection for the registration and the read back, lent by the engine: a new connection
  // reads the whole schema, which grows with every kind's tables.
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  // Without a writer the share stays default-constructed, so the store gets no write turns, hold
  // or checkpoint options.
  RegistrationLogShare log_share;
  if (context.writer) {
    log_share.turns = &context.writer->write_turns();
    log_share.hold = context.writer->shared_write_hold().get();
    log_share.options = engine_wal_checkpoint_options();
  }
  TARNEL_ASSIGN_OR_RETURN(wake_up, store_fts_property_schema(db, kind, entries, effective_separator,
                                                             exclude_paths, mode, log_share));
  // A wakeup with no rebuild client is dropped here. An error from try_submit returns at once,
  // after the store has run, and skips the read back.
  if (wake_up && rebuild_client) {
    TARNEL_ASSIGN_OR_RETURN(not_queued, rebuild_client->try_submit(std::move(*wake_up)));
    // A true result means the wakeup was not queued; this is only logged, since the pending row
    // the warning names will be polled.
    if (not_queued) {
      log::warn(log_target::kAdminFts,
                "rebuild wakeup not enqueued; durable PENDING row will be polled",
                {{"kind", kind}});
    }
  }
  // The read back uses the same connection, so the returned record is what the store left; an
  // absent row becomes a bridge error, not nullopt.
  TARNEL_ASSIGN_OR_RETURN(stored, load_fts_property_schema_record(db, kind));
  if (!stored) {
    return base::err(EngineError::bridge("registered FTS property schema missing after commit"));
  }
  return std::move(*stored);
}

EngineResult<FtsPropertySchemaRecord> register_fts_property_schema(
    const AdminContext& context, const RebuildClient* rebuild_client, std::string_view kind,
    const std::vector<std::string>& paths, const std::optional<std::string>& separator) {
  std::vector<FtsPropertyPathSpec> entries;
  // Plain paths become entries with no weight.
  for (const auto& p : paths) entries.push_back(FtsPropertyPathSpec{p, std::nullopt});
  // This form always registers with no exclude paths and in Eager mode.
  return register_fts_property_schema_with_entries(context, rebuild_client, kind, entries,
                                                   separator, {}, FtsRegistrationMode::Eager);
}

EngineResult<std::optional<FtsPropertySchemaRecord>> describe_fts_property_schema(
    const AdminContext& context, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  return load_fts_property_schema_record(db, kind);
}

EngineResult<std::vector<FtsPropertySchemaRecord>> list_fts_property_schemas(
    const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  return load_fts_property_schema_records(db);
}

EngineStatus remove_fts_property_schema(const AdminContext& context, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  return delete_fts_property_schema(db, kind);
}

}  // namespace tarnel::engine
