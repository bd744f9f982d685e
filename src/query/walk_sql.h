// The breadth-first walk that traversals and expansion slots share. A walk is a recursive CTE
// with one row per level: `frontier` is a JSON array of the ids first reached at that depth and
// `prior` one of every id reached before it. Each level looks up the edges of its frontier once
// and drops the ids already reached, so a walk visits every reachable node once, at its least
// depth, and its cost follows the nodes and edges it reaches, not the number of paths between
// them (a dense graph has exponentially many).
#pragma once

#include <string>
#include <string_view>

#include "query/ast.h"

namespace tarnel::query::walk_sql {

// What one step of a walk follows: the direction, the label's placeholder ("?3") and extra
// conditions on the followed edge `e` (each starting with a line break; empty for none).
struct Step {
  TraverseDirection direction;
  std::string label_param;
  std::string edge_conditions;
};

// The column of edge `e` that a step moves to: the target going out, the source going in.
std::string_view next_column(TraverseDirection direction);

// "CROSS JOIN edges e ON" the edges of `step` that leave `from` (an id expression), with their
// label and active conditions; `indent` blanks lead each continuation line.
std::string edges_from(const Step& step, std::string_view from, int indent);

// The select list of the recursive step after `w.depth + 1` for a walk row `w`: the next
// frontier (the ids one edge away from w.frontier, less those in w.prior and w.frontier, in id
// order) and the next prior (w.prior and w.frontier). Written with `indent` leading blanks.
std::string next_level(const Step& step, int indent);

}  // namespace tarnel::query::walk_sql
