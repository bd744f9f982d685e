/*
 * Turns a request's source text into the engine's VectorSource, accepting only "chunks".
 */
#include "binding/vector_records.h"

namespace tarnel::binding {

base::Result<engine::VectorSource, engine::EngineError> vector_source_from_text(
    const std::string& source) {
  // Exact byte comparison: "Chunks" or "chunks " fail, and the message embeds the rejected text
  // escaped.
  if (source == "chunks") return engine::VectorSource::Chunks;
  return base::err(engine::EngineError::invalid_config("unsupported vector source mode: " +
                                                       engine::quoted_escaped(source)));
}

}  // namespace tarnel::binding
