/*
 * Converts the binding's write records into the engine's write and touch requests, and the
 * engine's receipt and touch report back into binding records. Each Ffi item type has a to_engine
 * overload that moves its fields into the engine aggregate. convert_all picks that overload by
 * element type and applies it to a whole list, and to_engine_request runs it once per list of the
 * request. Nothing is validated; the only choices made are the chunk policy and which operational
 * write to build.
 */
#include "binding/write_records.h"

#include <utility>

namespace tarnel::binding {
namespace {

engine::NodeInsert to_engine(FfiNodeInsert&& n) {
  // An absent chunk_policy compares unequal to Replace, so both absent and "preserve" end up as
  // Preserve.
  const bool replace = n.chunk_policy == FfiChunkPolicy::Replace;
  // Positional braced initialisation: this order must follow the engine type's field order, since
  // neighbouring string fields would swap without any compile error.
  return {std::move(n.row_id),
          std::move(n.logical_id),
          std::move(n.kind),
          std::move(n.properties),
          std::move(n.source_ref),
          n.upsert,
          replace ? engine::ChunkPolicy::Replace : engine::ChunkPolicy::Preserve,
          std::move(n.content_ref)};
}

engine::NodeRetire to_engine(FfiNodeRetire&& r) {
  return {std::move(r.logical_id), std::move(r.source_ref)};
}

engine::EdgeRetire to_engine(FfiEdgeRetire&& r) {
  return {std::move(r.logical_id), std::move(r.source_ref)};
}

engine::EdgeInsert to_engine(FfiEdgeInsert&& e) {
  return {std::move(e.row_id),
          std::move(e.logical_id),
          std::move(e.source_logical_id),
          std::move(e.target_logical_id),
          std::move(e.kind),
          std::move(e.properties),
          std::move(e.source_ref),
          e.upsert};
}

engine::ChunkInsert to_engine(FfiChunkInsert&& c) {
  return {std::move(c.id), std::move(c.node_logical_id), std::move(c.text_content), c.byte_start,
          c.byte_end,      std::move(c.content_hash)};
}

engine::RunInsert to_engine(FfiRunInsert&& r) {
  return {std::move(r.id),           std::move(r.kind),       std::move(r.status),
          std::move(r.properties),   std::move(r.source_ref), r.upsert,
          std::move(r.supersedes_id)};
}

engine::StepInsert to_engine(FfiStepInsert&& s) {
  return {std::move(s.id),
          std::move(s.run_id),
          std::move(s.kind),
          std::move(s.status),
          std::move(s.properties),
          std::move(s.source_ref),
          s.upsert,
          std::move(s.supersedes_id)};
}

engine::ActionInsert to_engine(FfiActionInsert&& a) {
  return {std::move(a.id),
          std::move(a.step_id),
          std::move(a.kind),
          std::move(a.status),
          std::move(a.properties),
          std::move(a.source_ref),
          a.upsert,
          std::move(a.supersedes_id)};
}

// The target is a plain enum value and is copied; only the payload is moved.
engine::OptionalProjectionTask to_engine(FfiOptionalProjectionTask&& t) {
  return {t.target, std::move(t.payload)};
}

engine::VecInsert to_engine(FfiVecInsert&& v) {
  return {std::move(v.chunk_id), std::move(v.embedding)};
}

engine::OperationalWrite to_engine(FfiOperationalWrite&& w) {
  // Dispatches on the index because alternatives 0 and 1 share one type, so choosing by type could
  // not tell append from put. Indices follow the tag order append, put, delete.
  switch (w.value.index()) {
    case 0: {
      auto& a = std::get<0>(w.value);
      return engine::OperationalWrite::append(std::move(a.collection), std::move(a.record_key),
                                              std::move(a.payload_json), std::move(a.source_ref));
    }
    case 1: {
      auto& p = std::get<1>(w.value);
      return engine::OperationalWrite::put(std::move(p.collection), std::move(p.record_key),
                                           std::move(p.payload_json), std::move(p.source_ref));
    }
    // Index 2, the delete, carries no payload, so none is passed.
    default: {
      auto& d = std::get<2>(w.value);
      return engine::OperationalWrite::del(std::move(d.collection), std::move(d.record_key),
                                           std::move(d.source_ref));
    }
  }
}

// Out is named by the caller; In is deduced, and the to_engine overload is chosen by In.
template <typename Out, typename In>
std::vector<Out> convert_all(std::vector<In>&& items) {
  std::vector<Out> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(to_engine(std::move(item)));
  // The moved-from items are still valid but unspecified; clearing them leaves the caller's list
  // empty.
  items.clear();
  return out;
}

}  // namespace

// Lists are converted one after another, each keeping its order; keys absent from the JSON
// defaulted to empty lists and stay empty.
engine::WriteRequest to_engine_request(FfiWriteRequest&& r) {
  engine::WriteRequest out;
  out.label = std::move(r.label);
  out.nodes = convert_all<engine::NodeInsert>(std::move(r.nodes));
  out.node_retires = convert_all<engine::NodeRetire>(std::move(r.node_retires));
  out.edges = convert_all<engine::EdgeInsert>(std::move(r.edges));
  out.edge_retires = convert_all<engine::EdgeRetire>(std::move(r.edge_retires));
  out.chunks = convert_all<engine::ChunkInsert>(std::move(r.chunks));
  out.runs = convert_all<engine::RunInsert>(std::move(r.runs));
  out.steps = convert_all<engine::StepInsert>(std::move(r.steps));
  out.actions = convert_all<engine::ActionInsert>(std::move(r.actions));
  out.optional_backfills =
      convert_all<engine::OptionalProjectionTask>(std::move(r.optional_backfills));
  out.vec_inserts = convert_all<engine::VecInsert>(std::move(r.vec_inserts));
  out.operational_writes = convert_all<engine::OperationalWrite>(std::move(r.operational_writes));
  return out;
}

// The ids and source_ref are moved; touched_at is copied as given, unchecked.
engine::LastAccessTouchRequest to_engine_touch(FfiLastAccessTouchRequest&& r) {
  return {std::move(r.logical_ids), r.touched_at, std::move(r.source_ref)};
}

// Label, count and both warning lists carry over unchanged, warnings in the engine's order.
FfiWriteReceipt to_ffi_receipt(engine::WriteReceipt&& r) {
  return {std::move(r.label), r.optional_backfill_count, std::move(r.warnings),
          std::move(r.provenance_warnings)};
}

// Taken by const reference because both fields are plain numbers that are simply copied.
FfiLastAccessTouchReport to_ffi_touch_report(const engine::LastAccessTouchReport& r) {
  return {r.touched_logical_ids, r.touched_at};
}

}  // namespace tarnel::binding
