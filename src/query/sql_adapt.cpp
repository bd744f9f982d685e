/*
 * Adapts a compiled query's SQL text and binds for one kind. For full-text search it either points
 * the property arm at the kind's own table and drops its kind test, or cuts the property arm out
 * of the union. It then renumbers the "?N" placeholders and drops the matching binds, so that text
 * and binds stay aligned. After that it may insert a row check after each arm's MATCH. For vector
 * search it swaps the nearest-neighbour subquery for a list of chunk ids.
 */
#include "query/sql_adapt.h"

#include "base/strings.h"
#include "query/compile.h"
#include "query/fts_statement.h"

namespace tarnel::query {
namespace {

// These texts must match the compiler's output byte for byte, indentation included; a text that
// differs makes the edits below find nothing.
const std::string kUnionArmStart =
    std::string(24, ' ') + "UNION\n" + std::string(24, ' ') + "SELECT fp.node_logical_id";
const std::string kUnionArmEnd = "\n" + std::string(20, ' ') + ") u";
const std::string kPropKindTest = "\n" + std::string(26, ' ') + "AND fp.kind = ?4";
constexpr std::string_view kPropTablePlaceholder = "fts_node_properties";
constexpr std::string_view kChunkIdList = "SELECT value AS chunk_id FROM json_each(?1)";

}  // namespace

namespace sql_adapt {

// The kept tail starts at the end marker, so ") u" itself survives.
std::string strip_prop_fts_union_arm(std::string_view sql) {
  const size_t start = sql.find(kUnionArmStart);
  if (start == std::string_view::npos) return std::string(sql);
  const size_t end = sql.find(kUnionArmEnd, start);
  if (end == std::string_view::npos) return std::string(sql);
  std::string out(sql.substr(0, start));
  out.append(sql.substr(end));
  return out;
}

std::string renumber_sql_params(std::string_view sql, const std::vector<uint64_t>& removed) {
  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    // A lone "?" or "?x" is copied as text; only "?" followed by a digit is a placeholder.
    if (c != '?' || i + 1 >= sql.size() || sql[i + 1] < '0' || sql[i + 1] > '9') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t j = i + 1;
    uint64_t n = 0;
    bool overflow = false;
    while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') {
      const uint64_t d = static_cast<uint64_t>(sql[j] - '0');
      if (n > (UINT64_MAX - d) / 10) overflow = true;
      n = n * 10 + d;
      ++j;
    }
    if (overflow) {
      // Not a placeholder we could have written; the digits are copied as ordinary text.
      out.push_back('?');
      ++i;
      continue;
    }
    // Example: with removed {3, 4}, "?5" has two removed positions below it and becomes "?3",
    // while "?2" stays "?2".
    uint64_t below = 0;
    for (uint64_t r : removed) {
      if (r < n) ++below;
    }
    out += "?" + std::to_string(n - below);
    i = j;
  }
  return out;
}

// This text must equal the compiler's subquery exactly, because adapt_vec_for_chunk_ids finds it
// by plain text replacement.
std::string vec_nearest_rows(uint64_t candidate_limit) {
  const std::string lead(24, ' ');
  return lead + "SELECT chunk_id FROM vec_nodes_active\n" + lead + "WHERE embedding MATCH ?1\n" +
         lead + "LIMIT " + std::to_string(candidate_limit);
}

}  // namespace sql_adapt

base::SqlResult<AdaptedSql> CompiledQuery::adapt_fts_for_kind(bool table_exists,
                                                              std::string_view table_name,
                                                              const FtsArmLookups& lookups) const {
  AdaptedSql out;
  if (table_exists) {
    std::string sql_text = base::replace_all(sql, kPropTablePlaceholder, table_name);
    // The kind's own table holds only that kind, so the arm's kind test (bind 4) goes.
    sql_text = base::replace_all(sql_text, kPropKindTest, "");
    // Bind 4 is index 3 of binds; "?5" and later placeholders each move down by one.
    out.sql = sql_adapt::renumber_sql_params(sql_text, {4});
    for (size_t k = 0; k < binds.size(); ++k) {
      if (k != 3) out.binds.push_back(binds[k]);
    }
  } else {
    // With no table for the kind, the property arm goes, and its binds 3 and 4 (indices 2 and 3)
    // go with it.
    out.sql = sql_adapt::renumber_sql_params(sql_adapt::strip_prop_fts_union_arm(sql), {3, 4});
    for (size_t k = 0; k < binds.size(); ++k) {
      if (k != 2 && k != 3) out.binds.push_back(binds[k]);
    }
  }
  if (lookups.chunk_match) out.binds[0] = BindValue::text(*lookups.chunk_match);
  // After each arm's MATCH, the condition on its rows. An arm left unchecked would answer rows
  // without the terms it did not look up, so a statement without the MATCH is refused.
  auto check_after = [&](const std::string& match, const std::vector<std::string>& columns,
                         std::string_view alias, size_t arm) -> base::SqlStatus {
    const size_t at = out.sql.find(match);
    if (at == std::string::npos) {
      return base::err(base::SqliteError{
          SQLITE_INTERNAL, "full-text statement has no \"" + match + "\" to check the rows of"});
    }
    // The recorded slot is the last bind index after the condition is written, paired with the
    // arm: 0 for chunks, 1 for properties.
    out.sql.insert(at + match.size(),
                   fts_statement::row_check_condition(columns, alias, out.binds));
    out.check_slots.emplace_back(out.binds.size() - 1, arm);
    return {};
  };
  if (lookups.chunk_checked)
    TARNEL_TRY(check_after("WHERE fts_nodes MATCH ?1", {"text_content"}, "f", 0));
  if (table_exists) {
    // Bind 3 exists only in this branch; the other branch removed it together with the arm.
    if (lookups.property_match) out.binds[2] = BindValue::text(*lookups.property_match);
    if (lookups.property_checked) {
      TARNEL_TRY(check_after("WHERE " + std::string(table_name) + " MATCH ?3",
                             lookups.property_columns, "fp", 1));
    }
  }
  return out;
}

AdaptedSql CompiledQuery::adapt_vec_for_chunk_ids() const {
  // The binds are kept as they are, so bind 1 must hold a JSON array of chunk ids for json_each to
  // list.
  return AdaptedSql{base::replace_all(sql, sql_adapt::vec_nearest_rows(candidate_limit),
                                      std::string(24, ' ').append(kChunkIdList)),
                    binds};
}

}  // namespace tarnel::query
