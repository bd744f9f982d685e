/*
 * Writes one node's property full-text row for one kind again from the properties of its active
 * version. The call returns 1 when a row was written and 0 otherwise. It leaves the node untouched
 * when the kind has no stored schema, the node has no active version, or its properties yield no
 * text.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/graph/graph.h"
#include "engine/text/text.h"
#include "schema/tokenizer.h"

namespace tarnel::engine {

EngineResult<uint64_t> rebuild_single_node_property_fts(base::Db& db, std::string_view logical_id,
                                                        std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(stored, fts_extract::load_fts_property_schema(db, kind));
  if (!stored) return uint64_t{0};
  const fts_extract::PropertyFtsSchema& schema = *stored;

  TARNEL_ASSIGN_OR_RETURN(node_properties, active_node_properties(db, logical_id));
  if (!node_properties) return uint64_t{0};
  const std::string& properties = *node_properties;
  // Every early return comes before any delete, so a node that yields no text keeps whatever rows
  // and positions it already had.
  if (!fts_extract::extract_property_fts(fts_extract::parse_properties(properties), schema).text)
    return uint64_t{0};

  // The old position rows go first, so a tokenizer that fails to resolve reports a bridge error
  // after they are already deleted.
  TARNEL_TRY(writer::delete_property_positions_of_node(db, logical_id));
  auto tokenizer = schema::resolve_fts_tokenizer(db, kind);
  if (!tokenizer.ok()) return base::err(EngineError::bridge(tokenizer.error().message()));
  TARNEL_TRY(projection::ensure_property_fts_table(db, kind, schema.paths));
  TARNEL_ASSIGN_OR_RETURN(
      written, projection::insert_property_fts_row(db, kind, schema, logical_id, properties));
  return uint64_t{written ? 1u : 0u};
}

}  // namespace tarnel::engine
