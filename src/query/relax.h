// The looser "relaxed" query that a search tries when its strict query found nothing.
#pragma once

#include <optional>
#include <utility>

#include "query/text_query.h"

namespace tarnel::query::relax {

// Maximum number of terms and phrases kept in a relaxed query.
inline constexpr size_t kMaxRelaxedAlternatives = 4;

struct Relaxed {
  std::optional<TextQuery> query;
  bool degraded = false;  // terms or phrases beyond the fourth were dropped
};

// For a plain conjunction of at least two distinct terms and phrases (negations and empty items
// are left out, and so is a term or phrase whose text an earlier one has), the Or of its first
// four; anything else (not an And, a nested And or Or, fewer than two distinct items) has no
// relaxed form. Never fails.
Relaxed derive_relaxed(const TextQuery& q);

}  // namespace tarnel::query::relax
