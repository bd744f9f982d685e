#include "query/walk_sql.h"

namespace tarnel::query::walk_sql {

std::string_view next_column(TraverseDirection direction) {
  return direction == TraverseDirection::Out ? "e.target_logical_id" : "e.source_logical_id";
}

std::string edges_from(const Step& step, std::string_view from, int indent) {
  const std::string lead = "\n" + std::string(static_cast<size_t>(indent), ' ');
  const std::string_view at =
      step.direction == TraverseDirection::Out ? "e.source_logical_id" : "e.target_logical_id";
  std::string out = "CROSS JOIN edges e ON ";
  out.append(at).append(" = ").append(from);
  out += lead + "AND e.kind = " + step.label_param;
  out += lead + "AND e.superseded_at IS NULL";
  // The conditions come with their own line breaks; indent them like the lines above.
  for (char c : step.edge_conditions) {
    if (c == '\n') {
      out += lead;
    } else {
      out += c;
    }
  }
  return out;
}

// EXCEPT drops the ids reached before and sorts what is left, so a level is a set in id order.
std::string next_level(const Step& step, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  std::string out = pad + "(SELECT json_group_array(id) FROM (\n";
  out += pad + "    SELECT " + std::string(next_column(step.direction)) + " AS id\n";
  out += pad + "    FROM json_each(w.frontier) f\n";
  out += pad + "    " + edges_from(step, "f.value", indent + 8) + "\n";
  out += pad + "    EXCEPT SELECT value FROM json_each(w.prior)\n";
  out += pad + "    EXCEPT SELECT value FROM json_each(w.frontier))),\n";
  out += pad + "(SELECT json_group_array(value) FROM (\n";
  out += pad + "    SELECT value FROM json_each(w.prior)\n";
  out += pad + "    UNION ALL SELECT value FROM json_each(w.frontier)))";
  return out;
}

}  // namespace tarnel::query::walk_sql
