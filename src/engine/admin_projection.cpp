// The administration operations of projection rebuilds: each works on a connection of its own.
#include "engine/admin_service.h"
#include "engine/text/text.h"

namespace tarnel::engine {

// Handed whole to projections_, with no connection opened here.
EngineResult<ProjectionRepairReport> AdminService::rebuild_projections(
    ProjectionTarget target) const {
  return projections_.rebuild_projections(target);
}

EngineResult<ProjectionRepairReport> AdminService::rebuild_missing_projections() const {
  return projections_.rebuild_missing_projections();
}

// Runs on a connection of its own, opened through connect().
EngineResult<ProjectionRepairReport> AdminService::restore_vector_profiles() const {
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  return restore_vector_profiles_on(db);
}

// The impact estimate and the tokenizer lookup use separate connections, because get_fts_profile
// opens its own from context_.
EngineResult<ProjectionImpact> AdminService::preview_projection_impact(
    std::string_view kind, std::string_view facet) const {
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  TARNEL_ASSIGN_OR_RETURN(impact, estimate_projection_impact(db, kind, facet));
  // Only the "fts" facet fills current_tokenizer, and only when the kind has a profile. Otherwise
  // the estimate's own value is returned.
  if (facet == "fts") {
    TARNEL_ASSIGN_OR_RETURN(profile, engine::get_fts_profile(context_, kind));
    if (profile) impact.current_tokenizer = std::move(profile->tokenizer);
  }
  return impact;
}

}  // namespace tarnel::engine
