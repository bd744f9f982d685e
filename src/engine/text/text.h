// The text subsystem: everything full-text. It owns the chunk FTS table (fts_nodes), the property
// FTS schemas (fts_property_schemas), the per-kind property FTS tables (fts_props_*) with their
// positions (fts_node_property_positions), the background rebuild's state and staging
// (fts_property_rebuild_state, fts_property_rebuild_staging), the FTS row keys (fts_row_keys) and
// the 'fts' rows of projection_profiles and projection_table_registry. Every statement on those
// tables is written in this folder; other subsystems reach them through what this header
// declares or includes: the FTS profiles and property schemas with their administration, the
// extraction of property text, the FTS rows of a write, the rebuild thread, the projection
// rebuilds and open-time guards, and the text branch of a search with its match attribution.
// Text reads graph tables only through graph's face, except in single statements that join them
// with its own tables (a search, a refill from nodes).
#pragma once

#include "engine/text/fts_extract.h"
#include "engine/text/fts_profile.h"
#include "engine/text/fts_schema.h"
#include "engine/text/fts_table_memo.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/match_attribution.h"
#include "engine/text/projection_guards.h"
#include "engine/text/projection_rows.h"
#include "engine/text/projection_service.h"
#include "engine/text/property_fts.h"
#include "engine/text/rebuild_actor.h"
#include "engine/text/search_text.h"
