/*
 * Runs filtered reads of an append_only_log collection's mutations, newest first.
 * read_operational_collection checks the request, loads the record on a locked read connection,
 * parses the stored filter fields and index definitions, clamps the limit and compiles the clauses
 * into conditions. It then tries an append_only_field_time secondary index that covers the
 * conditions, and otherwise joins operational_filter_values once per condition. Both paths build
 * SQL text with numbered placeholders whose values go into a Bind list in the same order, and
 * fetch one row past the limit so make_report can set was_limited.
 */
#include "engine/operational/read.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/operational/payload.h"
#include "engine/operational/registry.h"

namespace tarnel::engine {
namespace {

// A read with no limit gets 100 rows; larger requests are clamped to 1000 rather than refused.
constexpr uint64_t kDefaultReadLimit = 100;
constexpr uint64_t kMaxReadLimit = 1000;

// The columns are in the order map_operational_mutation_row reads them. The trailing space lets a
// FROM clause follow.
const std::string kSelectMutation =
    "SELECT m.id, m.collection_name, m.record_key, m.op_kind, m.payload_json, m.source_ref, "
    "m.created_at ";

EngineError read_field_error(std::string_view field, std::string_view rest) {
  return EngineError::invalid_write("operational read field " + single_quoted(field) + " " +
                                    std::string(rest));
}

bool allows(const OperationalFilterField& f, OperationalFilterMode mode) {
  return std::find(f.modes.begin(), f.modes.end(), mode) != f.modes.end();
}

// A value bound by number, in the order the statement text names them.
using Bind = std::variant<std::string, int64_t>;

// The number is the list size after the push, so callers that seed the list with the collection
// name get ?1 for it. Example: binds {name}, then placeholder(binds, "x") returns "?2". Values are
// never spliced into the SQL text.
std::string placeholder(std::vector<Bind>& binds, Bind value) {
  binds.push_back(std::move(value));
  return "?" + std::to_string(binds.size());
}

// Runs `sql` with `binds` and maps every row, up to `max_rows`. The statement is kept on the
// connection: its text depends only on the clauses' kinds, so repeated reads of one shape reuse
// it.
EngineStatus collect_rows(base::Db& db, const std::string& sql, const std::vector<Bind>& binds,
                          std::vector<OperationalMutationRow>& rows, uint64_t max_rows) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare_cached(sql));
  for (size_t i = 0; i < binds.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    if (const auto* text = std::get_if<std::string>(&binds[i])) {
      TARNEL_TRY(st.bind_text(idx, *text));
    } else {
      TARNEL_TRY(st.bind_int(idx, std::get<int64_t>(binds[i])));
    }
  }
  // `max_rows` counts rows already in `rows`, so a second call that appends after the index pass
  // stops at the same total.
  while (rows.size() < max_rows) {
    TARNEL_ASSIGN_OR_RETURN(more, st.step());
    if (!more) break;
    TARNEL_ASSIGN_OR_RETURN(row, map_operational_mutation_row(st));
    rows.push_back(std::move(row));
  }
  return {};
}

OperationalReadReport make_report(std::string_view collection_name,
                                  std::vector<OperationalMutationRow> rows, uint64_t limit) {
  OperationalReadReport report;
  report.collection_name = std::string(collection_name);
  report.applied_limit = limit;
  // Example: limit 100 and 101 rows fetched gives was_limited true, and the rows are cut back to
  // 100.
  report.was_limited = rows.size() > limit;
  if (report.was_limited) rows.resize(limit);
  report.row_count = rows.size();
  report.rows = std::move(rows);
  return report;
}

int64_t fetch_count(uint64_t limit) {
  // One row past the limit shows whether more rows exist.
  return static_cast<int64_t>(limit) + 1;
}

// The filter-path statement; `without_index` (an index name) keeps only the mutations that have
// no entry of that index.
std::string filtered_sql(const std::vector<OperationalReadCondition>& conditions,
                         std::vector<Bind>& binds, const std::string* without_index,
                         uint64_t limit) {
  using K = OperationalReadCondition::Kind;
  // Each condition gets its own alias f0, f1, ..., so a mutation must have one matching filter
  // value row per condition. Two conditions on one field are both required.
  std::string sql = kSelectMutation + "FROM operational_mutations m ";
  for (size_t i = 0; i < conditions.size(); ++i) {
    const auto& c = conditions[i];
    const std::string f = "f" + std::to_string(i);
    sql += "JOIN operational_filter_values " + f + " ON " + f + ".mutation_id = m.id AND " + f +
           ".collection_name = m.collection_name ";
    sql += "AND " + f + ".field_name = " + placeholder(binds, c.field) + " ";
    switch (c.kind) {
      case K::ExactText:
        sql += "AND " + f + ".string_value = " + placeholder(binds, c.text) + " ";
        break;
      case K::ExactInteger:
        sql += "AND " + f + ".integer_value = " + placeholder(binds, c.integer) + " ";
        break;
      case K::Prefix:
        // Prefix matching uses GLOB, which compares case-sensitively, with the prefix's
        // metacharacters escaped.
        sql += "AND " + f + ".string_value GLOB " +
               placeholder(binds, glob_prefix_pattern(c.text)) + " ";
        break;
      case K::Range:
        // Range bounds are inclusive, and either one may be absent.
        if (c.lower) sql += "AND " + f + ".integer_value >= " + placeholder(binds, *c.lower) + " ";
        if (c.upper) sql += "AND " + f + ".integer_value <= " + placeholder(binds, *c.upper) + " ";
        break;
    }
  }
  // ?1 is the collection name, which every caller seeds first; the other placeholders carry
  // explicit numbers, so their place in the text does not matter.
  sql += "WHERE m.collection_name = ?1 ";
  if (without_index) {
    // This drops mutations that already have a 'mutation' entry of the index, so the fallback pass
    // adds only rows the index pass could not find.
    sql +=
        "AND NOT EXISTS (SELECT 1 FROM operational_secondary_index_entries s WHERE "
        "s.collection_name = m.collection_name AND s.index_name = " +
        placeholder(binds, *without_index) +
        " AND s.subject_kind = 'mutation' AND s.mutation_id = m.id) ";
  }
  // mutation_order orders the results, newest first.
  sql += "ORDER BY m.mutation_order DESC LIMIT " + placeholder(binds, fetch_count(limit));
  return sql;
}

// A string slot serves exact text or prefix conditions; an integer slot serves exact integers
// only. A Range condition never uses the field slot.
bool slot_matches(OperationalReadCondition::Kind kind, OperationalSecondaryIndexValueType type) {
  using K = OperationalReadCondition::Kind;
  if (type == OperationalSecondaryIndexValueType::String) {
    return kind == K::ExactText || kind == K::Prefix;
  }
  return kind == K::ExactInteger;
}

// The first append_only_field_time definition covering the conditions, with the positions of the
// field's condition and of the time range (if any).
struct Covering {
  const AppendOnlyFieldTime* index = nullptr;
  const OperationalReadCondition* field = nullptr;
  const OperationalReadCondition* time = nullptr;
};

std::optional<Covering> find_covering(
    const std::vector<OperationalReadCondition>& conditions,
    const std::vector<OperationalSecondaryIndexDefinition>& definitions) {
  // A covering index answers at most two conditions: one on its field and one on its time field.
  if (conditions.empty() || conditions.size() > 2) return std::nullopt;
  for (const auto& d : definitions) {
    const auto* def = std::get_if<AppendOnlyFieldTime>(&d.value);
    if (!def) continue;
    Covering c{def, nullptr, nullptr};
    bool ok = true;
    for (const auto& cond : conditions) {
      if (cond.field == def->field) {
        // A second condition on the indexed field, or a kind its slot cannot serve, rules out this
        // definition.
        if (c.field || !slot_matches(cond.kind, def->value_type)) ok = false;
        c.field = &cond;
      } else if (cond.field == def->time_field) {
        // The time field may be filtered only by one Range condition.
        if (c.time || cond.kind != OperationalReadCondition::Kind::Range) ok = false;
        c.time = &cond;
      } else {
        ok = false;
      }
    }
    // A condition on the indexed field is required, so a lone time range never uses an index.
    // Definitions are tried in declared order and the first that fits wins.
    if (ok && c.field) return c;
  }
  return std::nullopt;
}

}  // namespace

EngineResult<uint64_t> operational_read_limit(std::optional<uint64_t> limit) {
  if (!limit) return kDefaultReadLimit;
  // Zero is refused, not treated as "no limit".
  if (*limit == 0) {
    return base::err(
        EngineError::invalid_write("operational read limit must be greater than zero"));
  }
  return std::min(*limit, kMaxReadLimit);
}

EngineResult<std::vector<OperationalReadCondition>> compile_operational_read_filters(
    const std::vector<OperationalFilterClause>& filters,
    const std::vector<OperationalFilterField>& fields) {
  using K = OperationalReadCondition::Kind;
  using Type = OperationalFilterFieldType;
  std::vector<OperationalReadCondition> out;
  out.reserve(filters.size());
  for (const auto& clause : filters) {
    // Every clause variant carries its field name, so std::visit can read it without knowing which
    // kind of clause this is.
    const std::string& name =
        std::visit([](const auto& c) -> const std::string& { return c.field; }, clause.value);
    const auto field =
        std::find_if(fields.begin(), fields.end(),
                     [&](const OperationalFilterField& f) { return f.name == name; });
    // An undeclared field is reported before any mode or type check.
    if (field == fields.end()) {
      return base::err(EngineError::invalid_write("operational read filter uses undeclared field " +
                                                  single_quoted(name)));
    }
    OperationalReadCondition cond;
    cond.field = name;
    if (const auto* exact = std::get_if<OperationalExactClause>(&clause.value)) {
      if (!allows(*field, OperationalFilterMode::Exact)) {
        return base::err(read_field_error(name, "does not allow exact filters"));
      }
      const auto* text = std::get_if<std::string>(&exact->value.value);
      const auto* integer = std::get_if<int64_t>(&exact->value.value);
      // An exact clause needs a text on a string field and an integer on an integer or timestamp
      // field. Example: exact 5 on a string field fails with "received a value with the wrong
      // type".
      if (field->type == Type::String && text) {
        cond.kind = K::ExactText;
        cond.text = *text;
      } else if (field->type != Type::String && integer) {
        cond.kind = K::ExactInteger;
        cond.integer = *integer;
      } else {
        return base::err(read_field_error(name, "received a value with the wrong type"));
      }
    } else if (const auto* prefix = std::get_if<OperationalPrefixClause>(&clause.value)) {
      if (!allows(*field, OperationalFilterMode::Prefix)) {
        return base::err(read_field_error(name, "does not allow prefix filters"));
      }
      if (field->type != Type::String) {
        return base::err(read_field_error(name, "only supports prefix filters for strings"));
      }
      cond.kind = K::Prefix;
      cond.text = prefix->value;
    } else {
      const auto& range = std::get<OperationalRangeClause>(clause.value);
      if (!allows(*field, OperationalFilterMode::Range)) {
        return base::err(read_field_error(name, "does not allow range filters"));
      }
      if (field->type == Type::String) {
        return base::err(
            read_field_error(name, "only supports range filters for integer/timestamp fields"));
      }
      // A range with neither bound is refused; one bound is enough.
      if (!range.lower && !range.upper) {
        return base::err(EngineError::invalid_write("operational read range filter for " +
                                                    single_quoted(name) +
                                                    " must specify a lower or upper bound"));
      }
      cond.kind = K::Range;
      cond.lower = range.lower;
      cond.upper = range.upper;
    }
    out.push_back(std::move(cond));
  }
  return out;
}

// Bracket-escapes GLOB's *, ? and [ so the prefix matches literally, then appends *. Example:
// "a*b" becomes "a[*]b*". A ] outside brackets needs no escape.
std::string glob_prefix_pattern(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (const char ch : prefix) {
    switch (ch) {
      case '*':
        out += "[*]";
        break;
      case '?':
        out += "[?]";
        break;
      case '[':
        out += "[[]";
        break;
      default:
        out += ch;
    }
  }
  out += '*';
  return out;
}

EngineResult<std::optional<OperationalReadReport>> execute_operational_secondary_index_read(
    base::Db& db, std::string_view collection_name,
    const std::vector<OperationalReadCondition>& conditions,
    const std::vector<OperationalSecondaryIndexDefinition>& definitions, uint64_t limit) {
  using K = OperationalReadCondition::Kind;
  const auto covering = find_covering(conditions, definitions);
  if (!covering) return std::optional<OperationalReadReport>{};
  const OperationalReadCondition& field = *covering->field;
  // ?1 and ?2 are the collection and index names, seeded before any other placeholder.
  std::vector<Bind> binds{std::string(collection_name), covering->index->name};
  std::string sql = kSelectMutation +
                    "FROM operational_secondary_index_entries s JOIN operational_mutations m ON "
                    "m.id = s.mutation_id WHERE s.collection_name = ?1 AND s.index_name = ?2 AND "
                    "s.subject_kind = 'mutation' ";
  if (field.kind == K::ExactText) {
    sql += "AND s.slot1_text = " + placeholder(binds, field.text) + " ";
  } else if (field.kind == K::ExactInteger) {
    sql += "AND s.slot1_integer = " + placeholder(binds, field.integer) + " ";
  } else {
    sql += "AND s.slot1_text GLOB " + placeholder(binds, glob_prefix_pattern(field.text)) + " ";
  }
  if (const auto* time = covering->time) {
    if (time->lower) sql += "AND s.sort_timestamp >= " + placeholder(binds, *time->lower) + " ";
    if (time->upper) sql += "AND s.sort_timestamp <= " + placeholder(binds, *time->upper) + " ";
  }
  // Entries sort by their time value and then by mutation_order, both newest first.
  sql += "ORDER BY s.sort_timestamp DESC, m.mutation_order DESC LIMIT " +
         placeholder(binds, fetch_count(limit));
  std::vector<OperationalMutationRow> rows;
  TARNEL_TRY(collect_rows(db, sql, binds, rows, fetch_count(limit)));
  // A mutation without the index's time value has no entry, yet matches a read without a time
  // range: it is found through the filter values and follows the indexed rows.
  if (!covering->time && rows.size() <= limit) {
    // The fallback runs only when the index pass returned no more than the limit. It appends to
    // `rows`, and the shared cap keeps one extra row at most, so was_limited stays right.
    std::vector<Bind> rest_binds{std::string(collection_name)};
    // Only the field condition is passed, since this branch has no time range.
    const std::vector<OperationalReadCondition> only_field{field};
    const std::string rest_sql =
        filtered_sql(only_field, rest_binds, &covering->index->name, limit);
    TARNEL_TRY(collect_rows(db, rest_sql, rest_binds, rows, fetch_count(limit)));
  }
  return std::optional<OperationalReadReport>(make_report(collection_name, std::move(rows), limit));
}

EngineResult<OperationalReadReport> execute_operational_filtered_read(
    base::Db& db, std::string_view collection_name,
    const std::vector<OperationalReadCondition>& conditions, uint64_t limit) {
  std::vector<Bind> binds{std::string(collection_name)};
  const std::string sql = filtered_sql(conditions, binds, nullptr, limit);
  std::vector<OperationalMutationRow> rows;
  TARNEL_TRY(collect_rows(db, sql, binds, rows, fetch_count(limit)));
  return make_report(collection_name, std::move(rows), limit);
}

EngineResult<OperationalReadReport> read_operational_collection(
    ExecutionCoordinator& reads, const OperationalReadRequest& request) {
  // The blank-name and no-filter checks come before any connection is locked; there is no
  // unfiltered scan.
  if (is_blank_name(request.collection_name)) {
    return base::err(
        EngineError::invalid_write("operational read collection_name must not be empty"));
  }
  if (request.filters.empty()) {
    return base::err(
        EngineError::invalid_write("operational read requires at least one filter clause"));
  }
  // Every statement of the read, including both passes of an index read, runs on this one locked
  // connection.
  TARNEL_ASSIGN_OR_RETURN(connection, reads.lock_connection());
  base::Db& db = connection.db();
  TARNEL_ASSIGN_OR_RETURN(record, load_operational_collection_record(db, request.collection_name));
  if (!record) return base::err(operational_collection_not_registered(request.collection_name));
  // Only append_only_log collections can be read here.
  if (record->kind != OperationalCollectionKind::AppendOnlyLog) {
    return base::err(EngineError::invalid_write("operational collection " +
                                                single_quoted(request.collection_name) +
                                                " must be append_only_log to read"));
  }
  // The stored texts are parsed again on every read, and a failure is reported as InvalidWrite.
  auto fields = parse_operational_filter_fields(record->filter_fields_json);
  if (!fields.ok()) return base::err(EngineError::invalid_write(fields.error()));
  auto definitions = parse_operational_secondary_indexes_json(
      record->secondary_indexes_json, OperationalCollectionKind::AppendOnlyLog);
  if (!definitions.ok()) return base::err(EngineError::invalid_write(definitions.error()));
  TARNEL_ASSIGN_OR_RETURN(limit, operational_read_limit(request.limit));
  TARNEL_ASSIGN_OR_RETURN(conditions,
                          compile_operational_read_filters(request.filters, fields.value()));
  TARNEL_ASSIGN_OR_RETURN(
      indexed, execute_operational_secondary_index_read(db, request.collection_name, conditions,
                                                        definitions.value(), limit));
  // An empty optional means no definition covered the conditions, so the read falls back to the
  // filter-value joins.
  if (indexed) return std::move(*indexed);
  return execute_operational_filtered_read(db, request.collection_name, conditions, limit);
}

}  // namespace tarnel::engine
