#include "query/relax.h"

#include <algorithm>

namespace tarnel::query::relax {

Relaxed derive_relaxed(const TextQuery& q) {
  using K = TextQuery::Kind;
  if (q.kind != K::And) return {};
  std::vector<TextQuery> kept;
  bool degraded = false;
  for (const TextQuery& child : q.children) {
    switch (child.kind) {
      case K::Term:
      case K::Phrase:
        // A repeat matches the same rows: it counts once, as in the strict query. Past the
        // fourth, an item is only told apart from them: the rest of a long text is still read for
        // a nested item, but never compared with all that came before.
        if (std::none_of(kept.begin(), kept.end(),
                         [&](const TextQuery& k) { return k.text == child.text; })) {
          if (kept.size() < kMaxRelaxedAlternatives) {
            kept.push_back(child);
          } else {
            degraded = true;
          }
        }
        break;
      case K::Empty:
      case K::Not:
        break;
      case K::And:
      case K::Or:
        // A nested boolean structure has no obvious looser reading; leave it strict.
        return {};
    }
  }
  if (kept.size() < 2) return {};
  return Relaxed{TextQuery::disj(std::move(kept)), degraded};
}

}  // namespace tarnel::query::relax
