// The rows that the read side returns: node rows of flat reads, grouped reads with their
// expansions, explain plans and rebuild progress. Plain values; each list keeps the
// order in which the database returned its rows. The rows and the explain plan write themselves
// as JSON, every key present (absent values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/record.h"
#include "query/compile.h"
#include "query/plan.h"

namespace tarnel::engine {

// One active node version, in the column order of every node-row statement of the read side.
struct NodeRow {
  std::string row_id;
  std::string logical_id;
  std::string kind;
  std::string properties;  // JSON text
  std::optional<std::string> content_ref;
  std::optional<int64_t> last_accessed_at;  // from node_access_metadata; absent without a row
  bool operator==(const NodeRow&) const = default;

  static constexpr auto json_record() {
    using T = NodeRow;
    return json::record("NodeRow", json::required("row_id", &T::row_id),
                        json::required("logical_id", &T::logical_id),
                        json::required("kind", &T::kind),
                        json::required("properties", &T::properties),
                        json::nullable("content_ref", &T::content_ref),
                        json::nullable("last_accessed_at", &T::last_accessed_at));
  }
};

// Declared so that flat results keep their full shape; no read fills them.
struct RunRow {
  std::string id;
  std::string kind;
  std::string status;
  std::string properties;
  bool operator==(const RunRow&) const = default;

  static constexpr auto json_record() {
    using T = RunRow;
    return json::record("RunRow", json::required("id", &T::id), json::required("kind", &T::kind),
                        json::required("status", &T::status),
                        json::required("properties", &T::properties));
  }
};

struct StepRow {
  std::string id;
  std::string run_id;
  std::string kind;
  std::string status;
  std::string properties;
  bool operator==(const StepRow&) const = default;

  static constexpr auto json_record() {
    using T = StepRow;
    return json::record("StepRow", json::required("id", &T::id),
                        json::required("run_id", &T::run_id), json::required("kind", &T::kind),
                        json::required("status", &T::status),
                        json::required("properties", &T::properties));
  }
};

struct ActionRow {
  std::string id;
  std::string step_id;
  std::string kind;
  std::string status;
  std::string properties;
  bool operator==(const ActionRow&) const = default;

  static constexpr auto json_record() {
    using T = ActionRow;
    return json::record("ActionRow", json::required("id", &T::id),
                        json::required("step_id", &T::step_id), json::required("kind", &T::kind),
                        json::required("status", &T::status),
                        json::required("properties", &T::properties));
  }
};

// The result of a flat read. `runs`, `steps` and `actions` stay empty on every read path.
struct QueryRows {
  std::vector<NodeRow> nodes;
  std::vector<RunRow> runs;
  std::vector<StepRow> steps;
  std::vector<ActionRow> actions;
  // The result is empty or partial because a vector table, the vector module or the embedder
  // was unavailable.
  bool was_degraded = false;
  bool operator==(const QueryRows&) const = default;

  static constexpr auto json_record() {
    using T = QueryRows;
    return json::record("QueryRows", json::required("nodes", &T::nodes),
                        json::required("runs", &T::runs), json::required("steps", &T::steps),
                        json::required("actions", &T::actions),
                        json::required("was_degraded", &T::was_degraded));
  }
};

struct EdgeRow {
  std::string row_id;
  std::string logical_id;
  std::string source_logical_id;
  std::string target_logical_id;
  std::string kind;        // the edge's label
  std::string properties;  // JSON text
  std::optional<std::string> source_ref;
  // An integer column value reads as a float; a value that is not finite is written as null.
  std::optional<double> confidence;
  bool operator==(const EdgeRow&) const = default;

  static constexpr auto json_record() {
    using T = EdgeRow;
    return json::record(
        "EdgeRow", json::required("row_id", &T::row_id),
        json::required("logical_id", &T::logical_id),
        json::required("source_logical_id", &T::source_logical_id),
        json::required("target_logical_id", &T::target_logical_id),
        json::required("kind", &T::kind), json::required("properties", &T::properties),
        json::nullable("source_ref", &T::source_ref), json::nullable("confidence", &T::confidence));
  }
};

struct ExpansionRootRows {
  std::string root_logical_id;
  std::vector<NodeRow> nodes;
  bool operator==(const ExpansionRootRows&) const = default;

  static constexpr auto json_record() {
    return json::record("ExpansionRootRows",
                        json::required("root_logical_id", &ExpansionRootRows::root_logical_id),
                        json::required("nodes", &ExpansionRootRows::nodes));
  }
};

// One node expansion slot: exactly one entry per root row, in root order.
struct ExpansionSlotRows {
  std::string slot;
  std::vector<ExpansionRootRows> roots;
  bool operator==(const ExpansionSlotRows&) const = default;

  static constexpr auto json_record() {
    return json::record("ExpansionSlotRows", json::required("slot", &ExpansionSlotRows::slot),
                        json::required("roots", &ExpansionSlotRows::roots));
  }
};

// The edge of an edge expansion walk's last step and the node it reached.
struct EdgeExpansionPair {
  EdgeRow edge;
  NodeRow endpoint;
  bool operator==(const EdgeExpansionPair&) const = default;

  static constexpr auto json_record() {
    return json::record("EdgeExpansionPair", json::required("edge", &EdgeExpansionPair::edge),
                        json::required("endpoint", &EdgeExpansionPair::endpoint));
  }
};

struct EdgeExpansionRootRows {
  std::string root_logical_id;
  std::vector<EdgeExpansionPair> pairs;
  bool operator==(const EdgeExpansionRootRows&) const = default;

  static constexpr auto json_record() {
    return json::record("EdgeExpansionRootRows",
                        json::required("root_logical_id", &EdgeExpansionRootRows::root_logical_id),
                        json::required("pairs", &EdgeExpansionRootRows::pairs));
  }
};

struct EdgeExpansionSlotRows {
  std::string slot;
  std::vector<EdgeExpansionRootRows> roots;
  bool operator==(const EdgeExpansionSlotRows&) const = default;

  static constexpr auto json_record() {
    return json::record("EdgeExpansionSlotRows",
                        json::required("slot", &EdgeExpansionSlotRows::slot),
                        json::required("roots", &EdgeExpansionSlotRows::roots));
  }
};

// The result of a grouped read: the root rows and one entry per slot, in slot order.
struct GroupedQueryRows {
  std::vector<NodeRow> roots;
  std::vector<ExpansionSlotRows> expansions;
  std::vector<EdgeExpansionSlotRows> edge_expansions;
  bool was_degraded = false;
  bool operator==(const GroupedQueryRows&) const = default;

  static constexpr auto json_record() {
    using T = GroupedQueryRows;
    return json::record("GroupedQueryRows", json::required("roots", &T::roots),
                        json::required("expansions", &T::expansions),
                        json::required("edge_expansions", &T::edge_expansions),
                        json::required("was_degraded", &T::was_degraded));
  }
};

// What explain reports. `sql` is the compiled statement wrapped for last_accessed_at, before any
// per-kind table name is put in; `cache_hit` says a query of the same shape ran since the engine
// opened (and since the shape cache was last cleared). Written with driving_table before
// shape_hash, unlike a compiled query.
struct QueryPlan {
  std::string sql;
  uint64_t bind_count = 0;
  query::DrivingTable driving_table = query::DrivingTable::Nodes;
  query::ShapeHash shape_hash;
  bool cache_hit = false;
  bool operator==(const QueryPlan&) const = default;

  static constexpr auto json_record() {
    using T = QueryPlan;
    return json::record("FfiQueryPlan", json::required("sql", &T::sql),
                        json::required("bind_count", &T::bind_count),
                        json::required("driving_table", &T::driving_table),
                        json::required("shape_hash", &T::shape_hash),
                        json::required("cache_hit", &T::cache_hit));
  }
};

// One kind's row of fts_property_rebuild_state; times in Unix milliseconds.
struct RebuildProgress {
  std::string state;
  std::optional<int64_t> rows_total;
  int64_t rows_done = 0;
  int64_t started_at = 0;
  std::optional<int64_t> last_progress_at;
  std::optional<std::string> error_message;
  bool operator==(const RebuildProgress&) const = default;

  // Every key, absent values as null.
  static constexpr auto json_record() {
    using T = RebuildProgress;
    return json::record("RebuildProgress", json::required("state", &T::state),
                        json::nullable("rows_total", &T::rows_total),
                        json::required("rows_done", &T::rows_done),
                        json::required("started_at", &T::started_at),
                        json::nullable("last_progress_at", &T::last_progress_at),
                        json::nullable("error_message", &T::error_message));
  }
};

}  // namespace tarnel::engine
