#include "query/compile.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <map>
#include <unordered_set>

#include "query/filter_sql.h"
#include "query/fts_statement.h"
#include "query/fusion.h"
#include "query/plan.h"
#include "query/sql_adapt.h"
#include "query/text_query.h"
#include "query/walk_sql.h"

namespace tarnel::query::compile {
namespace {

using P = Predicate;
using S = QueryStep;
using base::err;

struct Line {
  int indent;
  std::string_view text;
};

// Joins lines with newlines, each indented by its count of blanks; no trailing newline. Keeps the
// statement templates readable while their exact indentation stays part of the text.
std::string lines(std::initializer_list<Line> ls) {
  std::string out;
  bool first = true;
  for (const Line& l : ls) {
    if (!first) out += '\n';
    first = false;
    out.append(static_cast<size_t>(l.indent), ' ');
    out.append(l.text);
  }
  return out;
}

const std::string kNodesBase = lines({
    {0, "base_candidates AS ("},
    {20, "SELECT DISTINCT src.logical_id"},
    {20, "FROM nodes src"},
    {20, "WHERE src.superseded_at IS NULL"},
    {22, "AND src.kind = ?1"},
});

// The blanks before each line of a full-text statement's candidates.
constexpr int kFtsArmIndent = 24;
constexpr int kFtsTestIndent = 26;
constexpr int kFtsOuterIndent = 20;

// One property arm of a full-text statement's candidates: the table it searches, the parameter
// its MATCH reads, the parameter of its kind test ("": none, the table holds one kind) and what
// follows its MATCH (a row check, or nothing).
struct FtsArm {
  std::string table;
  std::string match_param;
  std::string kind_param;
  std::string after_match;
};

// The lines of one property arm, from its SELECT to its MATCH and kind test, without a newline
// at either end.
std::string fts_arm_lines(const FtsArm& arm) {
  const std::string from = "FROM " + arm.table + " fp";
  const std::string match = "WHERE " + arm.table + " MATCH " + arm.match_param + arm.after_match;
  std::string out = lines({
      {kFtsArmIndent, "SELECT fp.node_logical_id AS logical_id"},
      {kFtsArmIndent, from},
      {kFtsArmIndent,
       "JOIN nodes src ON src.logical_id = fp.node_logical_id AND src.superseded_at IS NULL"},
      {kFtsArmIndent, match},
  });
  if (!arm.kind_param.empty())
    out += lines({{0, ""}, {kFtsTestIndent, "AND fp.kind = " + arm.kind_param}});
  return out;
}

// The candidates of a full-text statement up to its fusable clauses: the live nodes of the chunk
// rows that fts_nodes MATCH ?1 finds (`chunk_after_match` after that MATCH; `chunk_kind_param`
// the kind test's parameter, "" for none) and of the rows each of `arms` finds, joined to their
// nodes. With `grouped`, the arms stand in groups of at most kMaxArmsPerStatement, each a
// subquery of its own, so that no compound SELECT grows past what SQLite takes. The candidates
// drive the join to their nodes (CROSS JOIN): a fused filter on an indexed node column would
// otherwise let the planner start from the nodes and build an index over the candidates on every
// run.
std::string fts_base(const std::string& chunk_after_match, const std::string& chunk_kind_param,
                     const std::vector<FtsArm>& arms, bool grouped) {
  std::string out = lines({
      {0, "base_candidates AS ("},
      {kFtsOuterIndent, "SELECT DISTINCT n.logical_id"},
      {kFtsOuterIndent, "FROM ("},
      {kFtsArmIndent, "SELECT src.logical_id"},
      {kFtsArmIndent, "FROM fts_nodes f"},
      {kFtsArmIndent, "JOIN chunks c ON c.id = f.chunk_id"},
      {kFtsArmIndent,
       "JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL"},
      {kFtsArmIndent, "WHERE fts_nodes MATCH ?1"},
  });
  out += chunk_after_match;
  if (!chunk_kind_param.empty())
    out += lines({{0, ""}, {kFtsTestIndent, "AND src.kind = " + chunk_kind_param}});
  const std::string union_line = lines({{0, ""}, {kFtsArmIndent, "UNION"}, {0, ""}});
  for (size_t i = 0; i < arms.size(); ++i) {
    const size_t group = grouped ? i % fts_statement::kMaxArmsPerStatement : 1;
    out += union_line;
    if (group == 0) out += lines({{kFtsArmIndent, "SELECT logical_id FROM ("}, {0, ""}});
    out += fts_arm_lines(arms[i]);
    if (grouped && (group + 1 == fts_statement::kMaxArmsPerStatement || i + 1 == arms.size()))
      out += lines({{0, ""}, {kFtsArmIndent, ")"}});
  }
  out += "\n";
  out += lines({
      {kFtsOuterIndent, ") u"},
      {kFtsOuterIndent,
       "CROSS JOIN nodes n ON n.logical_id = u.logical_id AND n.superseded_at IS NULL"},
      {kFtsOuterIndent, "WHERE 1 = 1"},
  });
  return out;
}

// The nearest-neighbour subquery stands between these two parts (sql_adapt::vec_nearest_rows).
const std::string kVecBaseHead = lines({
    {0, "base_candidates AS ("},
    {20, "SELECT DISTINCT src.logical_id"},
    {20, "FROM ("},
});
const std::string kVecBaseTail = lines({
    {20, ") vc"},
    {20, "JOIN chunks c ON c.id = vc.chunk_id"},
    {20, "JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL"},
    {20, "WHERE src.kind = ?2"},
});

std::string vec_base(uint64_t candidate_limit) {
  return kVecBaseHead + "\n" + sql_adapt::vec_nearest_rows(candidate_limit) + "\n" + kVecBaseTail;
}

std::string limit_and_close(uint64_t limit) {
  return "\n                    LIMIT " + std::to_string(limit) + "\n                )";
}

const std::string kClose = "\n                )";

// Walks level by level from every base candidate (walk_sql.h): each node once, at its least
// depth, until max_depth, until a level reaches nothing new, or once the hard limit of nodes is
// reached; `traversed` lists them nearest first, at most the hard limit.
std::string traversal_part(TraverseDirection dir, size_t label_pos, uint64_t max_depth,
                           uint64_t hard_limit) {
  const walk_sql::Step step{dir, "?" + std::to_string(label_pos), ""};
  const std::string limit = std::to_string(hard_limit);
  std::string out = lines({
      {0, ","},
      {0, "walk(depth, frontier, prior) AS ("},
      {4, "SELECT 0, json_group_array(bc.logical_id), '[]'"},
      {4, "FROM base_candidates bc"},
      {4, "UNION ALL"},
      {4, "SELECT w.depth + 1,"},
  });
  out += "\n" + walk_sql::next_level(step, 8) + "\n";
  const std::string depth_line = "WHERE w.depth < " + std::to_string(max_depth);
  const std::string count_line =
      "AND json_array_length(w.prior) + json_array_length(w.frontier) < " + limit;
  const std::string limit_line = "LIMIT " + limit;
  out += lines({
      {4, "FROM walk w"},
      {4, depth_line},
      {6, "AND w.frontier <> '[]'"},
      {6, count_line},
      {0, "),"},
      {0, "traversed(logical_id, depth) AS ("},
      {4, "SELECT f.value, w.depth"},
      {4, "FROM walk w"},
      {4, "CROSS JOIN json_each(w.frontier) f"},
      {4, limit_line},
      {0, ")"},
  });
  return out;
}

// `join` is "JOIN", or "CROSS JOIN" to keep the source as the outer loop: a large walk limit
// would otherwise let the planner scan every node and index the walk instead.
std::string final_select(std::string_view source, std::string_view alias, std::string_view join) {
  std::string out =
      "\nSELECT DISTINCT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref\nFROM ";
  out.append(source).append(" ").append(alias);
  out.append("\n").append(join).append(" nodes n ON n.logical_id = ");
  out.append(alias);
  out += ".logical_id\n    AND n.superseded_at IS NULL\nWHERE 1 = 1";
  return out;
}

// Writes the condition of `p` on `alias` after `lead`; the path of a JSON kind is checked first
// and nothing is written when it is invalid.
CompileStatus append_checked(std::string& sql, std::vector<BindValue>& binds, std::string_view lead,
                             std::string_view alias, const Predicate& p) {
  if (const std::string* path = filter_sql::json_path(p)) TARNEL_TRY(validate_json_path(*path));
  filter_sql::Params params{binds};
  filter_sql::append_condition(sql, params, lead, alias, p);
  return {};
}

// One filter of the Nodes-driven base, on alias `src`. KindEq is applied on the outer select
// instead, and the edge kinds have no meaning on nodes, so both write nothing here.
CompileStatus nodes_base_clause(std::string& sql, std::vector<BindValue>& binds,
                                const Predicate& p) {
  static const std::string lead = "\n" + std::string(22, ' ');
  if (p.get_if<P::KindEq>() || filter_sql::is_edge(p)) return {};
  return append_checked(sql, binds, lead, "src", p);
}

// One residual filter on the outer select (alias `n`). The edge kinds write nothing: they only
// mean something on an expansion slot's edges.
CompileStatus residual_clause(std::string& sql, std::vector<BindValue>& binds, const Predicate& p) {
  if (!filter_sql::is_residual(p)) return {};
  return append_checked(sql, binds, "\n  ", "n", p);
}

// The end of a statement after its candidates: the walk of `traverse` (when given) from them,
// the final select, the conditions of `outer` on it (the residual filters; a Nodes-driven
// statement's KindEq filters, which its candidates leave out), and the final limit.
CompileStatus append_statement_end(std::string& sql, std::vector<BindValue>& binds,
                                   const QueryStep::Traverse* traverse, uint64_t hard_limit,
                                   const std::vector<Predicate>& outer, uint64_t final_limit) {
  if (traverse) {
    binds.push_back(BindValue::text(traverse->label));
    sql += traversal_part(traverse->direction, binds.size(), traverse->max_depth, hard_limit);
    sql += final_select("traversed", "t", "CROSS JOIN");
  } else {
    sql += final_select("base_candidates", "bc", "JOIN");
  }
  for (const Predicate& p : outer) {
    if (p.get_if<P::KindEq>()) {
      filter_sql::Params params{binds};
      filter_sql::append_condition(sql, params, "\n  ", "n", p);
    } else {
      TARNEL_TRY(residual_clause(sql, binds, p));
    }
  }
  sql += "\nLIMIT " + std::to_string(final_limit);
  return {};
}

// The fusable clauses of a full-text statement's candidates, on their nodes, and the candidates'
// limit that closes them.
CompileStatus append_fts_candidates_end(std::string& sql, std::vector<BindValue>& binds,
                                        const std::vector<Predicate>& fusable,
                                        uint64_t candidate_limit) {
  for (const Predicate& p : fusable) TARNEL_TRY(append_fusable_clause(sql, binds, "n", p));
  sql += limit_and_close(candidate_limit);
  return {};
}

uint64_t step_limit(const QueryStep& step) {
  return std::visit(
      [](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, S::Traverse> || std::is_same_v<T, S::Filter>)
          return 0;
        else
          return x.limit;
      },
      step.v);
}

bool is_candidate_search(const QueryStep& s) {
  return s.get_if<S::VectorSearch>() || s.get_if<S::SemanticSearch>() ||
         s.get_if<S::RawVectorSearch>() || s.get_if<S::TextSearch>();
}

}  // namespace

CompileStatus validate_json_path(std::string_view path) {
  auto invalid = [&] {
    return err(CompileError::with_text(CompileError::Kind::InvalidJsonPath, std::string(path)));
  };
  if (path.size() < 2 || path[0] != '$' || path[1] != '.') return invalid();
  // SQLite refuses an empty key ("$.", "$..a") only when it runs the statement, as a database
  // error; every key must hold a character.
  bool key_empty = true;
  for (char c : path.substr(2)) {
    if (c == '.') {
      if (key_empty) return invalid();
      key_empty = true;
      continue;
    }
    const bool ok =
        c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return invalid();
    key_empty = false;
  }
  if (key_empty) return invalid();
  return {};
}

CompileStatus append_fusable_clause(std::string& sql, std::vector<BindValue>& binds,
                                    std::string_view alias, const Predicate& p) {
  static const std::string lead = "\n" + std::string(26, ' ');
  // The fusable/residual split never hands a residual or edge predicate here.
  assert(fusion::is_fusable(p) && "append_fusable_clause called with a non-fusable predicate");
  if (!fusion::is_fusable(p)) return {};
  return append_checked(sql, binds, lead, alias, p);
}

namespace {

// compile_query; `take`, when given, is the query of the AST's text search step, which the
// compiled query may take instead of copying (the caller gives the AST up).
CompileResult<CompiledQuery> compile_query_taking(const QueryAst& ast, TextQuery* take,
                                                  MatchText match) {
  using K = CompileError::Kind;
  if (!ast.expansions.empty()) return err(CompileError::of(K::FlatCompileDoesNotSupportExpansions));

  bool has_semantic = false, has_raw = false, has_vector = false, has_text = false,
       has_lookup = false;
  const S::Traverse* traverse = nullptr;
  size_t traverse_count = 0;
  for (const QueryStep& step : ast.steps) {
    if (step.get_if<S::SemanticSearch>()) has_semantic = true;
    if (step.get_if<S::RawVectorSearch>()) has_raw = true;
    if (step.get_if<S::VectorSearch>()) has_vector = true;
    if (step.get_if<S::TextSearch>()) has_text = true;
    if (const auto* t = step.get_if<S::Traverse>()) {
      if (!traverse) traverse = t;
      ++traverse_count;
    }
    if (const auto* f = step.get_if<S::Filter>()) {
      if (f->predicate.get_if<P::LogicalIdEq>() || f->predicate.get_if<P::SourceRefEq>())
        has_lookup = true;
    }
  }
  if (has_semantic && has_raw)
    return err(CompileError::of(K::SemanticAndRawVectorSearchBothPresent));
  if (traverse_count >= 2) return err(CompileError::of(K::TooManyTraversals));
  if (traverse && traverse->max_depth > kMaxTraversalDepth) {
    return err(CompileError::with_count(K::TraversalTooDeep, traverse->max_depth));
  }
  for (const QueryStep& step : ast.steps) {
    if (step_limit(step) > kMaxLimit)
      return err(CompileError{K::LimitTooLarge, "limit", step_limit(step)});
  }
  if (ast.final_limit && *ast.final_limit > kMaxLimit)
    return err(CompileError{K::LimitTooLarge, "final_limit", *ast.final_limit});

  CompiledQuery out;
  // A lookup by logical id or source reference is the most selective start; a vector or text
  // search step then contributes only its limit.
  out.driving_table = has_lookup   ? DrivingTable::Nodes
                      : has_vector ? DrivingTable::VecNodes
                      : has_text   ? DrivingTable::FtsNodes
                                   : DrivingTable::Nodes;
  out.hints.recursion_limit = traverse ? traverse->max_depth : 0;
  out.hints.hard_limit = ast.final_limit.value_or(kDefaultHardLimit);
  out.shape_hash = plan::shape_hash(ast);

  uint64_t candidate_limit = ast.final_limit.value_or(kDefaultCandidateLimit);
  for (const QueryStep& step : ast.steps) {
    if (is_candidate_search(step)) {
      candidate_limit = step_limit(step);
      break;
    }
  }
  const uint64_t final_limit = ast.final_limit.value_or(candidate_limit);
  out.candidate_limit = candidate_limit;

  std::string& sql = out.sql;
  std::vector<BindValue>& binds = out.binds;
  sql = "WITH RECURSIVE\n";
  fusion::PartitionedFilters filters;
  switch (out.driving_table) {
    case DrivingTable::Nodes: {
      binds.push_back(BindValue::text(ast.root_kind));
      sql += kNodesBase;
      for (const QueryStep& step : ast.steps) {
        if (const auto* f = step.get_if<S::Filter>())
          TARNEL_TRY(nodes_base_clause(sql, binds, f->predicate));
      }
      sql += limit_and_close(candidate_limit);
      break;
    }
    case DrivingTable::FtsNodes: {
      filters = fusion::partition_search_filters(ast.steps);
      const S::TextSearch* ts = nullptr;
      for (const QueryStep& step : ast.steps) {
        if ((ts = step.get_if<S::TextSearch>())) break;
      }
      // Kept without its repeats, which match nothing more: what the engine looks up and checks
      // of it is read from this form, and a text repeating one word is not copied whole.
      if (!ts->unrepeated) {
        out.text_query = text_query::without_repeats(ts->query);
      } else if (take) {
        out.text_query = std::move(*take);
      } else {
        out.text_query = ts->query;
      }
      binds = {BindValue::text(""), BindValue::text(ast.root_kind), BindValue::text(""),
               BindValue::text(ast.root_kind)};
      if (match == MatchText::kRendered) render_match(out);
      // "fts_node_properties" stands for the kind's property table (adapt_fts_for_kind).
      sql += fts_base("", "?2", {FtsArm{"fts_node_properties", "?3", "?4", ""}}, false);
      TARNEL_TRY(append_fts_candidates_end(sql, binds, filters.fusable, candidate_limit));
      out.fts_form = FtsStatementForm{
          filters.fusable, filters.residual,
          traverse ? std::optional<S::Traverse>(*traverse) : std::nullopt, final_limit};
      break;
    }
    case DrivingTable::VecNodes: {
      filters = fusion::partition_search_filters(ast.steps);
      const S::VectorSearch* vs = nullptr;
      for (const QueryStep& step : ast.steps) {
        if ((vs = step.get_if<S::VectorSearch>())) break;
      }
      binds = {BindValue::text(vs->query), BindValue::text(ast.root_kind)};
      sql += vec_base(candidate_limit);
      for (const Predicate& p : filters.fusable)
        TARNEL_TRY(append_fusable_clause(sql, binds, "src", p));
      sql += kClose;
      break;
    }
  }

  if (out.driving_table == DrivingTable::Nodes) {
    // A Nodes-driven statement's candidates leave its KindEq filters to the outer select.
    for (const QueryStep& step : ast.steps) {
      const auto* f = step.get_if<S::Filter>();
      if (f && f->predicate.get_if<P::KindEq>()) filters.residual.push_back(f->predicate);
    }
  }
  TARNEL_TRY(append_statement_end(sql, binds, traverse, out.hints.hard_limit, filters.residual,
                                  final_limit));

  if (binds.size() > kMaxBindParameters) {
    return err(CompileError::with_count(K::TooManyBindParameters, binds.size()));
  }

  for (const QueryStep& step : ast.steps) {
    if (const auto* s = step.get_if<S::SemanticSearch>()) {
      out.semantic_search = CompiledSemanticSearch{ast.root_kind, s->text, s->limit};
    } else if (const auto* r = step.get_if<S::RawVectorSearch>()) {
      out.raw_vector_search = CompiledRawVectorSearch{ast.root_kind, r->vec, r->limit};
    }
  }
  return out;
}

}  // namespace

CompileResult<CompiledQuery> compile_query(const QueryAst& ast) {
  return compile_query_taking(ast, nullptr, MatchText::kRendered);
}

CompileResult<CompiledQuery> compile_query(QueryAst&& ast, MatchText match) {
  for (QueryStep& step : ast.steps) {
    if (auto* ts = std::get_if<S::TextSearch>(&step.v))
      return compile_query_taking(ast, &ts->query, match);
  }
  return compile_query_taking(ast, nullptr, match);
}

void render_match(CompiledQuery& compiled) {
  if (compiled.driving_table != DrivingTable::FtsNodes) return;
  // The MATCH text may be megabytes: copied once for its first bind, moved into its second.
  std::string rendered = text_query::render_search_match_keeping_repeats(compiled.text_query);
  compiled.binds[0] = BindValue::text(rendered);
  compiled.binds[2] = BindValue::text(std::move(rendered));
}

CompileResult<CompiledGroupedQuery> compile_grouped_query(const QueryAst& ast) {
  using K = CompileError::Kind;
  if (ast.expansions.size() > kMaxExpansionSlots) {
    return err(CompileError::with_count(K::TooManyExpansionSlots, ast.expansions.size()));
  }

  std::unordered_set<std::string> seen;
  auto check_slot = [&](const std::string& name, uint64_t depth) -> CompileStatus {
    if (text_query::is_white_space_only(name))
      return err(CompileError::of(K::EmptyExpansionSlotName));
    if (depth > kMaxTraversalDepth)
      return err(CompileError::with_count(K::TraversalTooDeep, depth));
    // Names are compared exactly as supplied: " a" and "a" are different slots.
    if (!seen.insert(name).second)
      return err(CompileError::with_text(K::DuplicateExpansionSlot, name));
    return {};
  };
  for (const ExpansionSlot& s : ast.expansions) {
    TARNEL_TRY(check_slot(s.slot, s.max_depth));
    // Only an edge-property predicate has a shape and an edge condition; anything else would be
    // silently ignored downstream, so it is refused here.
    if (s.edge_filter && !s.edge_filter->get_if<P::EdgePropertyEq>() &&
        !s.edge_filter->get_if<P::EdgePropertyCompare>()) {
      return err(CompileError::with_text(K::InvalidExpansionEdgeFilter, s.slot));
    }
  }
  for (const EdgeExpansionSlot& s : ast.edge_expansions)
    TARNEL_TRY(check_slot(s.slot, s.max_depth));

  QueryAst root_ast = ast;
  root_ast.expansions.clear();
  TARNEL_ASSIGN_OR_RETURN(root, compile_query(root_ast));

  CompiledGroupedQuery out{std::move(root),
                           ast.expansions,
                           ast.edge_expansions,
                           plan::shape_hash(ast),
                           0,
                           ast.final_limit.value_or(kDefaultHardLimit)};
  for (const QueryStep& step : ast.steps) {
    if (const auto* t = step.get_if<S::Traverse>()) {
      out.max_depth = t->max_depth;
      break;
    }
  }
  for (const ExpansionSlot& s : ast.expansions)
    out.max_depth = std::max(out.max_depth, s.max_depth);
  return out;
}

}  // namespace tarnel::query::compile

namespace tarnel::query {

std::optional<AdaptedSql> CompiledQuery::adapt_fts_for_every_kind(
    const std::vector<FtsKindTable>& tables, const FtsArmLookups& chunk) const {
  if (driving_table != DrivingTable::FtsNodes || !fts_form || binds.size() < 3) return std::nullopt;
  const FtsStatementForm& form = *fts_form;
  AdaptedSql out;
  out.binds.push_back(chunk.chunk_match ? BindValue::text(*chunk.chunk_match) : binds[0]);
  // The filters, the walk and the limits as the compiler wrote them, renumbered from ?2 on; they
  // were checked then, so writing them again cannot fail.
  std::string end;
  const QueryStep::Traverse* traverse = form.traverse ? &*form.traverse : nullptr;
  if (!compile::append_fts_candidates_end(end, out.binds, form.fusable, candidate_limit).ok() ||
      !compile::append_statement_end(end, out.binds, traverse, hints.hard_limit, form.residual,
                                     form.final_limit)
           .ok()) {
    return std::nullopt;
  }
  std::string chunk_check;
  if (chunk.chunk_checked) {
    chunk_check = fts_statement::row_check_condition({"text_content"}, "f", out.binds);
    out.check_slots.emplace_back(out.binds.size() - 1, 0);
  }
  // Each MATCH text is bound once, however many tables look it up.
  const auto* query_match = std::get_if<std::string>(&binds[2].value);
  std::map<std::string_view, size_t> slots;
  std::vector<compile::FtsArm> arms;
  for (size_t i = 0; i < tables.size(); ++i) {
    const FtsKindTable& t = tables[i];
    // A view of the table's own text or of the query's (a conditional over std::string and a
    // literal would make a temporary string the view outlives).
    std::string_view match;
    if (t.match) {
      match = *t.match;
    } else if (query_match != nullptr) {
      match = *query_match;
    }
    auto [it, added] = slots.emplace(match, out.binds.size() + 1);
    if (added) out.binds.push_back(t.match ? BindValue::text(*t.match) : binds[2]);
    compile::FtsArm& arm = arms.emplace_back();
    arm.table = t.table;
    arm.match_param = "?" + std::to_string(it->second);
    if (t.checked) {
      arm.after_match = fts_statement::row_check_condition(t.columns, "fp", out.binds);
      out.check_slots.emplace_back(out.binds.size() - 1, i + 1);
    }
  }
  out.sql = "WITH RECURSIVE\n" + compile::fts_base(chunk_check, "", arms, true) + end;
  return out;
}

}  // namespace tarnel::query
