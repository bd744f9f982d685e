/*
 * Estimates what a projection facet of a kind would cost. For the "fts" facet, it adds the
 * tokenizer of the kind's current full-text profile when one exists.
 */
#include "engine/text/text.h"

namespace tarnel::engine {

EngineResult<ProjectionImpact> preview_projection_impact(const AdminContext& context,
                                                         std::string_view kind,
                                                         std::string_view facet) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(impact, estimate_projection_impact(db, kind, facet));
  if (facet == "fts") {
    TARNEL_ASSIGN_OR_RETURN(profile, get_fts_profile(context, kind));
    if (profile) impact.current_tokenizer = std::move(profile->tokenizer);
  }
  return impact;
}

}  // namespace tarnel::engine
