/*
 * Writes the SQL text of filter conditions. append_condition sends each Predicate alternative
 * either to a plain column test or to append_json_compare or append_json_in. Every value goes
 * through Params::push, which appends it to the caller's bind list and returns its placeholder.
 * Since a number comes from the list's length, conditions must be written in the order their binds
 * are meant to be numbered. json_path, is_residual and is_edge sort predicates so callers can pick
 * which statement takes each one.
 */
#include "query/filter_sql.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace tarnel::query::filter_sql {

namespace {

using P = Predicate;

// Converts each list element with `make`, keeping the list's order so the placeholders follow it.
template <typename Values, typename Make>
std::vector<BindValue> binds_of(const Values& values, Make make) {
  std::vector<BindValue> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(make(v));
  return out;
}

}  // namespace

std::string Params::push(BindValue v) {
  values.push_back(std::move(v));
  // With first = 1, the first push returns "?1". With first = 5, the third push returns "?7" (5 +
  // 3 - 1).
  return "?" + std::to_string(first + values.size() - 1);
}

void append_json_compare(std::string& sql, Params& params, std::string_view lead,
                         std::string_view alias, const std::string& path, std::string_view op,
                         BindValue value) {
  sql.append(lead);
  sql += "AND json_extract(";
  sql.append(alias);
  // The path is pushed before the value, so it takes the lower number. With first = 1 and an empty
  // list, the path is ?1 and the value ?2.
  sql += ".properties, " + params.push(BindValue::text(path)) + ") ";
  sql.append(op);
  sql += " " + params.push(std::move(value));
}

void append_json_in(std::string& sql, Params& params, std::string_view lead, std::string_view alias,
                    const std::string& path, std::vector<BindValue> values) {
  sql.append(lead);
  sql += "AND json_extract(";
  sql.append(alias);
  sql += ".properties, " + params.push(BindValue::text(path)) + ") IN (";
  // The values are numbered right after the path, in list order. An empty list leaves "IN ()".
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += params.push(std::move(values[i]));
  }
  sql += ")";
}

void append_condition(std::string& sql, Params& params, std::string_view lead,
                      std::string_view alias, const Predicate& p) {
  auto column = [&](std::string_view name, std::string_view rest) {
    sql.append(lead);
    sql += "AND ";
    sql.append(alias);
    sql += ".";
    sql.append(name);
    sql.append(rest);
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, P::LogicalIdEq>) {
          column("logical_id", " = " + params.push(BindValue::text(x.logical_id)));
        } else if constexpr (std::is_same_v<T, P::KindEq>) {
          column("kind", " = " + params.push(BindValue::text(x.kind)));
        } else if constexpr (std::is_same_v<T, P::SourceRefEq>) {
          column("source_ref", " = " + params.push(BindValue::text(x.source_ref)));
        } else if constexpr (std::is_same_v<T, P::ContentRefNotNull>) {
          column("content_ref", " IS NOT NULL");
        } else if constexpr (std::is_same_v<T, P::ContentRefEq>) {
          column("content_ref", " = " + params.push(BindValue::text(x.content_ref)));
        } else if constexpr (std::is_same_v<T, P::JsonPathEq> ||
                             std::is_same_v<T, P::EdgePropertyEq>) {
          // Edge-property predicates are written the same way and also read `{alias}.properties`.
          append_json_compare(sql, params, lead, alias, x.path, "=", BindValue::from(x.value));
        } else if constexpr (std::is_same_v<T, P::JsonPathCompare> ||
                             std::is_same_v<T, P::EdgePropertyCompare>) {
          append_json_compare(sql, params, lead, alias, x.path, comparison_op_sql(x.op),
                              BindValue::from(x.value));
        } else if constexpr (std::is_same_v<T, P::JsonPathFusedEq>) {
          // Fused values are bound with the kind the predicate fixes (text here, an integer or a
          // boolean below), not with the value's own scalar kind.
          append_json_compare(sql, params, lead, alias, x.path, "=", BindValue::text(x.value));
        } else if constexpr (std::is_same_v<T, P::JsonPathFusedTimestampCmp>) {
          append_json_compare(sql, params, lead, alias, x.path, comparison_op_sql(x.op),
                              BindValue::integer(x.value));
        } else if constexpr (std::is_same_v<T, P::JsonPathFusedBoolEq>) {
          append_json_compare(sql, params, lead, alias, x.path, "=", BindValue::boolean(x.value));
        } else if constexpr (std::is_same_v<T, P::JsonPathIn>) {
          append_json_in(
              sql, params, lead, alias, x.path,
              binds_of(x.values, [](const ScalarValue& v) { return BindValue::from(v); }));
        } else if constexpr (std::is_same_v<T, P::JsonPathFusedIn>) {
          append_json_in(
              sql, params, lead, alias, x.path,
              binds_of(x.values, [](const std::string& v) { return BindValue::text(v); }));
        } else {
          // The condition is dependent, so it fails only when instantiated: a Predicate
          // alternative with no branch above stops the build.
          static_assert(!sizeof(T), "every predicate kind writes a condition");
        }
      },
      p.v);
}

const std::string* json_path(const Predicate& p) {
  return std::visit(
      [](const auto& x) -> const std::string* {
        // Any alternative with a member named `path` answers with its address, with no list of
        // kinds to keep up to date.
        if constexpr (requires { x.path; })
          return &x.path;
        else
          return nullptr;
      },
      p.v);
}

bool is_residual(const Predicate& p) {
  // The fused JSON kinds are not residual, even though they too read a path.
  return p.get_if<P::JsonPathEq>() || p.get_if<P::JsonPathCompare>() || p.get_if<P::JsonPathIn>();
}

bool is_edge(const Predicate& p) {
  return p.get_if<P::EdgePropertyEq>() || p.get_if<P::EdgePropertyCompare>();
}

}  // namespace tarnel::query::filter_sql
