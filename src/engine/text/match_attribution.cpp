#include "engine/text/match_attribution.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "engine/text/fts_extract.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/substring_check.h"
#include "query/text_query.h"
#include "schema/names.h"

namespace tarnel::engine {

namespace match_attribution {

std::vector<size_t> match_offsets(std::string_view highlighted) {
  std::vector<size_t> offsets;
  size_t markers = 0;
  for (size_t i = 0; i < highlighted.size(); ++i) {
    const char c = highlighted[i];
    if (c == kOpenMarker[0]) {
      offsets.push_back(i - markers);
      ++markers;
    } else if (c == kCloseMarker[0]) {
      ++markers;
    }
  }
  return offsets;
}

std::vector<std::string> paths_for_offsets(const std::vector<size_t>& offsets,
                                           const std::vector<PositionEntry>& map) {
  std::vector<std::string> paths;
  for (size_t offset : offsets) {
    auto after =
        std::upper_bound(map.begin(), map.end(), offset,
                         [](size_t o, const PositionEntry& e) { return o < e.start_offset; });
    if (after == map.begin()) continue;
    const PositionEntry& entry = *std::prev(after);
    if (offset >= entry.end_offset) continue;  // in the separator after this leaf
    if (std::find(paths.begin(), paths.end(), entry.leaf_path) == paths.end())
      paths.push_back(entry.leaf_path);
  }
  return paths;
}

std::optional<int64_t> parse_row_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

}  // namespace match_attribution

base::SqlResult<std::vector<PositionEntry>> load_position_map(base::Db& db,
                                                              std::string_view logical_id,
                                                              std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(
      stmt, db.prepare_cached(
                "SELECT start_offset, end_offset, leaf_path FROM fts_node_property_positions "
                "WHERE node_logical_id = ?1 AND kind = ?2 ORDER BY start_offset ASC"));
  TARNEL_TRY(stmt.bind(logical_id, kind));
  std::vector<PositionEntry> map;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
    if (!has_row) break;
    PositionEntry e;
    e.start_offset = static_cast<uint64_t>(std::max<int64_t>(0, stmt.column_int(0)));
    e.end_offset = static_cast<uint64_t>(std::max<int64_t>(0, stmt.column_int(1)));
    e.leaf_path = stmt.column_text(2);
    map.push_back(std::move(e));
  }
  return map;
}

namespace {

// What attribution needs to know about a kind, read once per pass: its schema and the columns of
// its property table (node_logical_id first).
struct KindLayout {
  std::optional<fts_extract::PropertyFtsSchema> schema;
  std::vector<std::string> columns;
  // The folder of a table tokenized with "trigram", which finds where the query's terms stand.
  std::optional<substring_check::TrigramFolder> folder;

  // The weighted layout has one column per path instead of the single text_content. A kind
  // without a table reads as the single-text layout, whose highlight then reports the table gone.
  bool per_path_columns() const {
    return columns.size() > 2 || (columns.size() == 2 && columns[1] != "text_content");
  }
};

using KindLayouts = std::map<std::string, KindLayout, std::less<>>;

base::SqlResult<const KindLayout*> kind_layout(base::Db& db, KindLayouts& layouts,
                                               const std::string& kind) {
  if (auto it = layouts.find(kind); it != layouts.end()) return &it->second;
  KindLayout layout;
  TARNEL_ASSIGN_OR_RETURN(schema, fts_extract::load_fts_property_schema(db, kind));
  layout.schema = std::move(schema);
  TARNEL_ASSIGN_OR_RETURN(
      columns, projection::fts_table_text_columns(db, schema::fts_kind_table_name(kind)));
  layout.columns.push_back("node_logical_id");
  layout.columns.insert(layout.columns.end(), columns.begin(), columns.end());
  TARNEL_ASSIGN_OR_RETURN(tokenizer,
                          projection::fts_table_tokenizer(db, schema::fts_kind_table_name(kind)));
  if (tokenizer && substring_check::is_trigram(*tokenizer))
    layout.folder = substring_check::TrigramFolder::make(db, *tokenizer);
  return &layouts.emplace(kind, std::move(layout)).first->second;
}

// The texts of the given columns of one property row, or nullopt when the row does not match
// (or is gone); a NULL column reads as the empty text. On a trigram table the texts are read as
// they are stored, to be searched for the query's terms (RowMatches); on any other table they are
// highlighted where the query matches.
base::SqlResult<std::optional<std::vector<std::string>>> row_texts(
    base::Db& db, const KindLayout& layout, const std::string& table,
    const std::vector<size_t>& column_indexes, int64_t row_id, const std::string& match_text) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < column_indexes.size(); ++i) {
    if (i) sql += ", ";
    if (!layout.folder) {
      sql += "highlight(" + table + ", " + std::to_string(column_indexes[i]) + ", ?1, ?2)";
    } else if (column_indexes[i] < layout.columns.size()) {
      sql += base::quote_ident(layout.columns[column_indexes[i]]);
    } else {
      sql += "NULL";
    }
  }
  sql += " FROM " + table;
  sql += layout.folder ? " WHERE rowid = ?1" : " WHERE rowid = ?3 AND " + table + " MATCH ?4";
  TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare(sql));
  if (layout.folder) {
    TARNEL_TRY(stmt.bind_int(1, row_id));
  } else {
    TARNEL_TRY(stmt.bind(match_attribution::kOpenMarker, match_attribution::kCloseMarker, row_id,
                         match_text));
  }
  TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
  if (!has_row) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> texts;
  for (size_t i = 0; i < column_indexes.size(); ++i)
    texts.push_back(stmt.column_opt_text(static_cast<int>(i)).value_or(""));
  return std::optional<std::vector<std::string>>(std::move(texts));
}

// Where a row of row_texts matched: on a trigram table, the terms and phrases through which the
// row holds the query (substring_check::matched_terms), found once for all its texts; on any
// other, highlight() has marked them.
class RowMatches {
 public:
  RowMatches(const KindLayout& layout, const query::TextQuery& q,
             const std::vector<std::string>& texts)
      : layout_(layout) {
    if (!layout.folder) return;
    terms_ = substring_check::matched_terms(
        *layout.folder, q, std::vector<std::string_view>(texts.begin(), texts.end()));
  }

  // The offsets at which matches start in one of the row's texts.
  std::vector<size_t> offsets(std::string_view text) const {
    if (!layout_.folder) return match_attribution::match_offsets(text);
    return substring_check::term_offsets(*layout_.folder, terms_, text);
  }

 private:
  const KindLayout& layout_;
  std::vector<std::string> terms_;
};

void append_new_paths(std::vector<std::string>& paths, std::vector<std::string> more) {
  for (std::string& path : more)
    if (std::find(paths.begin(), paths.end(), path) == paths.end())
      paths.push_back(std::move(path));
}

// The single-text layout: the text starts with the scalar paths' values, which the stored map
// leaves out (their positions come from the node's properties, extracted as the text was),
// followed by the recursive leaves of the stored map.
base::SqlResult<std::vector<std::string>> single_text_paths(
    base::Db& db, const query::SearchHit& hit, const KindLayout& layout, int64_t row_id,
    const std::string& match_text, const query::TextQuery& q) {
  const std::string table = schema::fts_kind_table_name(hit.node.kind);
  TARNEL_ASSIGN_OR_RETURN(highlighted, row_texts(db, layout, table, {1}, row_id, match_text));
  if (!highlighted) return std::vector<std::string>{};
  const std::vector<size_t> offsets =
      RowMatches(layout, q, *highlighted).offsets(highlighted->front());
  if (offsets.empty()) return std::vector<std::string>{};
  std::vector<PositionEntry> map;
  if (layout.schema) {
    map = fts_extract::scalar_positions(fts_extract::parse_properties(hit.node.properties),
                                        *layout.schema);
  }
  TARNEL_ASSIGN_OR_RETURN(leaves, load_position_map(db, hit.node.logical_id, hit.node.kind));
  map.insert(map.end(), leaves.begin(), leaves.end());
  return match_attribution::paths_for_offsets(offsets, map);
}

// The weighted layout: every path has its own column, so each column is highlighted and its
// matches mapped through the positions of that column's values. Scalar paths come before
// recursive ones, as in the single text, so both layouts name the same paths in the same order.
base::SqlResult<std::vector<std::string>> per_column_paths(base::Db& db,
                                                           const query::SearchHit& hit,
                                                           const KindLayout& layout, int64_t row_id,
                                                           const std::string& match_text,
                                                           const query::TextQuery& q) {
  if (!layout.schema) return std::vector<std::string>{};
  std::vector<const fts_extract::PropertyPathEntry*> entries;
  std::vector<size_t> column_indexes;
  for (const auto mode : {fts_extract::PathMode::Scalar, fts_extract::PathMode::Recursive}) {
    for (const fts_extract::PropertyPathEntry& entry : layout.schema->paths) {
      if (entry.mode != mode) continue;
      const std::string name =
          schema::fts_column_name(entry.path, mode == fts_extract::PathMode::Recursive);
      auto column = std::find(layout.columns.begin() + 1, layout.columns.end(), name);
      if (column == layout.columns.end()) continue;  // a table older than the schema
      entries.push_back(&entry);
      column_indexes.push_back(static_cast<size_t>(column - layout.columns.begin()));
    }
  }
  if (entries.empty()) return std::vector<std::string>{};
  const std::string table = schema::fts_kind_table_name(hit.node.kind);
  TARNEL_ASSIGN_OR_RETURN(highlighted,
                          row_texts(db, layout, table, column_indexes, row_id, match_text));
  if (!highlighted) return std::vector<std::string>{};
  const json::Value properties = fts_extract::parse_properties(hit.node.properties);
  const RowMatches matches(layout, q, *highlighted);
  std::vector<std::string> paths;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::vector<size_t> offsets = matches.offsets((*highlighted)[i]);
    if (offsets.empty()) continue;
    const fts_extract::PropertyColumn column =
        fts_extract::extract_property_fts_column(properties, *layout.schema, *entries[i]);
    append_new_paths(paths, match_attribution::paths_for_offsets(offsets, column.positions));
  }
  return paths;
}

base::SqlResult<std::vector<std::string>> property_hit_paths(base::Db& db, KindLayouts& layouts,
                                                             const query::SearchHit& hit,
                                                             const std::string& match_text,
                                                             const query::TextQuery& q) {
  std::optional<int64_t> row_id;
  if (hit.projection_row_id) row_id = match_attribution::parse_row_id(*hit.projection_row_id);
  if (!row_id) return std::vector<std::string>{};
  TARNEL_ASSIGN_OR_RETURN(layout, kind_layout(db, layouts, hit.node.kind));
  return layout->per_path_columns() ? per_column_paths(db, hit, *layout, *row_id, match_text, q)
                                    : single_text_paths(db, hit, *layout, *row_id, match_text, q);
}

}  // namespace

EngineStatus populate_attribution_for_hits(ExecutionCoordinator& coordinator,
                                           std::vector<query::SearchHit>& hits,
                                           const query::CompiledSearch& strict,
                                           const query::CompiledSearch* relaxed) {
  TelemetryCounters& telemetry = *coordinator.telemetry();
  TARNEL_ASSIGN_OR_RETURN(conn, coordinator.lock_connection_counting_failure());

  // Each query without its repeats, as the search looks it up and checks its rows: a repeat
  // matches the same places, and looking for it again would cost every hit once per repeat.
  const query::TextQuery strict_query = query::text_query::without_repeats(strict.text_query);
  const std::optional<query::TextQuery> relaxed_query =
      relaxed ? std::optional(query::text_query::without_repeats(relaxed->text_query))
              : std::nullopt;
  const std::string strict_text =
      query::text_query::render_search_match_dropping_repeats(strict_query);
  const std::string relaxed_text =
      relaxed_query ? query::text_query::render_search_match_dropping_repeats(*relaxed_query)
                    : strict_text;

  KindLayouts layouts;
  for (query::SearchHit& hit : hits) {
    if (!hit.match_mode) continue;  // vector hits keep what the vector search gave them
    const bool strict_hit = *hit.match_mode == query::SearchMatchMode::Strict;
    const std::string& match_text = strict_hit ? strict_text : relaxed_text;
    const query::TextQuery& q = strict_hit || !relaxed_query ? strict_query : *relaxed_query;
    if (hit.source == query::SearchHitSource::Chunk) {
      hit.attribution = query::HitAttribution{{"text_content"}};
      continue;
    }
    auto paths = property_hit_paths(conn.db(), layouts, hit, match_text, q);
    if (!paths.ok()) {
      telemetry.add_errors();
      return base::err(EngineError::sqlite(std::move(paths).error()));
    }
    hit.attribution = query::HitAttribution{std::move(paths).value()};
  }
  return {};
}

}  // namespace tarnel::engine
