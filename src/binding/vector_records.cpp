#include "binding/vector_records.h"

namespace tarnel::binding {

base::Result<engine::VectorSource, engine::EngineError> vector_source_from_text(
    const std::string& source) {
  if (source == "chunks") return engine::VectorSource::Chunks;
  return base::err(engine::EngineError::invalid_config("unsupported vector source mode: " +
                                                       engine::quoted_escaped(source)));
}

FfiVectorRegenerationReport to_ffi_regeneration_report(engine::VectorRegenerationReport r) {
  return {std::move(r.profile), std::move(r.table_name), r.dimension,       r.total_chunks,
          r.regenerated_rows,   r.contract_persisted,    std::move(r.notes)};
}

}  // namespace tarnel::binding
