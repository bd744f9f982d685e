// Small records in the shapes the bridge formats use, declared with the record framework, shared
// by the JSON layer's tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"

namespace tarnel::json::testing {

// The wire names are lowercase and matched exactly: the record tests show "Replace" refused with
// "expected `preserve` or `replace`".
enum class Policy { Preserve, Replace };
// The Tag<Policy> argument carries no data; its type alone picks this overload, so each
// enumeration gets its own table pairing wire text with enumerator.
constexpr auto json_enum(Tag<Policy>) {
  return enum_values<Policy>({{"preserve", Policy::Preserve}, {"replace", Policy::Replace}});
}

// A Target reads either as its plain name, "vec", or as a one-key map whose value is null,
// {"all":null}; both forms are written back as the plain name.
enum class Target { Fts, Vec, All };
constexpr auto json_enum(Tag<Target>) {
  return enum_values<Target>({{"fts", Target::Fts}, {"vec", Target::Vec}, {"all", Target::All}});
}

// Writing emits the fields in the order the record lists them, not the input's order, with absent
// nullable fields written as null and upsert as false.
struct Node {
  std::string row_id;
  std::string logical_id;
  std::string kind;
  std::string properties;
  std::optional<std::string> source_ref;
  // Defaulted: an absent key leaves false, yet an explicit null is still refused with "expected a
  // boolean".
  bool upsert = false;
  // Nullable: absent or null both leave it empty, while any present text must be one of Policy's
  // names.
  std::optional<Policy> chunk_policy;
  std::optional<std::string> content_ref;
  static constexpr auto json_record() {
    return record("FfiNodeInsert", required("row_id", &Node::row_id),
                  required("logical_id", &Node::logical_id), required("kind", &Node::kind),
                  required("properties", &Node::properties),
                  nullable("source_ref", &Node::source_ref), defaulted("upsert", &Node::upsert),
                  nullable("chunk_policy", &Node::chunk_policy),
                  nullable("content_ref", &Node::content_ref));
  }
};

struct Chunk {
  std::string id;
  std::optional<int64_t> byte_start;
  static constexpr auto json_record() {
    return record("FfiChunkInsert", required("id", &Chunk::id),
                  nullable("byte_start", &Chunk::byte_start));
  }
};

struct Vec {
  std::string chunk_id;
  // Each number is read as a double and narrowed to float: 1e39, past float's range, becomes
  // infinity, while 1e309, past double's, fails in the reader as out of range.
  std::vector<float> embedding;
  static constexpr auto json_record() {
    return record("FfiVecInsert", required("chunk_id", &Vec::chunk_id),
                  required("embedding", &Vec::embedding));
  }
};

struct Task {
  // The initializer serves default construction only; target is required, so a text without it
  // fails with "missing field `target`".
  Target target = Target::Fts;
  std::string payload;
  static constexpr auto json_record() {
    return record("FfiOptionalProjectionTask", required("target", &Task::target),
                  required("payload", &Task::payload));
  }
};

// The fields that append and put share.
struct PayloadWrite {
  std::string collection;
  std::string record_key;
  std::string payload_json;
  std::optional<std::string> source_ref;
  static constexpr auto json_record() {
    return record("PayloadWrite", required("collection", &PayloadWrite::collection),
                  required("record_key", &PayloadWrite::record_key),
                  required("payload_json", &PayloadWrite::payload_json),
                  nullable("source_ref", &PayloadWrite::source_ref));
  }
};

// A delete has no payload_json; read through the tagged union, a delete object holding one skips
// that key and does not write it back.
struct DeleteWrite {
  std::string collection;
  std::string record_key;
  std::optional<std::string> source_ref;
  static constexpr auto json_record() {
    return record("DeleteWrite", required("collection", &DeleteWrite::collection),
                  required("record_key", &DeleteWrite::record_key),
                  nullable("source_ref", &DeleteWrite::source_ref));
  }
};

struct OperationalWrite {
  // PayloadWrite appears twice so "append" and "put" each get their own alternative; tag names map
  // by position (append 0, put 1, delete 2), and a read "put" is written back as "put".
  std::variant<PayloadWrite, PayloadWrite, DeleteWrite> value;
  static constexpr auto json_union() {
    // The "type" key may sit anywhere in the object and is written first; an array form also
    // reads, holding the tag and then that variant's fields in declared order.
    return tagged_union("FfiOperationalWrite", "type", &OperationalWrite::value,
                        {"append", "put", "delete"});
  }
};

enum class Direction { In, Out };
constexpr auto json_enum(Tag<Direction>) {
  return enum_values<Direction>({{"in", Direction::In}, {"out", Direction::Out}});
}

struct TextSearch {
  std::string query;
  // Unsigned: -1 fails as an invalid value and 2.5 as an invalid type, both naming u64.
  uint64_t limit = 0;
  static constexpr auto json_record() {
    return record("TextSearch", required("query", &TextSearch::query),
                  required("limit", &TextSearch::limit));
  }
};
struct Traverse {
  Direction direction = Direction::In;
  std::string label;
  uint64_t max_depth = 0;
  static constexpr auto json_record() {
    return record("Traverse", required("direction", &Traverse::direction),
                  required("label", &Traverse::label), required("max_depth", &Traverse::max_depth));
  }
};
struct JsonIntegerGt {
  std::string path;
  int64_t value = 0;
  static constexpr auto json_record() {
    return record("JsonIntegerGt", required("path", &JsonIntegerGt::path),
                  required("value", &JsonIntegerGt::value));
  }
};
struct EdgePropertyEq {
  std::string path;
  // Any JSON value; written back, object keys come out sorted and a repeated key keeps its last
  // value.
  Value value;
  static constexpr auto json_record() {
    return record("EdgePropertyEq", required("path", &EdgePropertyEq::path),
                  required("value", &EdgePropertyEq::value));
  }
};

struct Step {
  // NoFields serves "filter_content_ref_not_null", the third tag: extra keys in its object are
  // ignored and it is written as the tag alone.
  std::variant<TextSearch, Traverse, NoFields, JsonIntegerGt, EdgePropertyEq> value;
  static constexpr auto json_union() {
    return tagged_union("FfiQueryStep", "type", &Step::value,
                        {"text_search", "traverse", "filter_content_ref_not_null",
                         "filter_json_integer_gt", "edge_property_eq"});
  }
};

struct Slot {
  std::string slot;
  Direction direction = Direction::In;
  uint64_t max_depth = 0;
  // Kept as any JSON value with sorted keys; null leaves it empty and is written back as null.
  std::optional<Value> filter;
  static constexpr auto json_record() {
    return record("FfiExpansionSlot", required("slot", &Slot::slot),
                  required("direction", &Slot::direction), required("max_depth", &Slot::max_depth),
                  nullable("filter", &Slot::filter));
  }
};

struct Ast {
  std::string root_kind;
  std::vector<Step> steps;
  std::vector<Slot> expansions;
  std::optional<uint64_t> final_limit;
  static constexpr auto json_record() {
    return record("FfiQueryAst", required("root_kind", &Ast::root_kind),
                  defaulted("steps", &Ast::steps), defaulted("expansions", &Ast::expansions),
                  nullable("final_limit", &Ast::final_limit));
  }
};

struct WriteRequest {
  // Only label is required; {"label":""} reads and writes back with all five lists empty.
  std::string label;
  std::vector<Node> nodes;
  std::vector<Chunk> chunks;
  std::vector<Task> optional_backfills;
  std::vector<Vec> vec_inserts;
  std::vector<OperationalWrite> operational_writes;
  static constexpr auto json_record() {
    return record("FfiWriteRequest", required("label", &WriteRequest::label),
                  defaulted("nodes", &WriteRequest::nodes),
                  defaulted("chunks", &WriteRequest::chunks),
                  defaulted("optional_backfills", &WriteRequest::optional_backfills),
                  defaulted("vec_inserts", &WriteRequest::vec_inserts),
                  defaulted("operational_writes", &WriteRequest::operational_writes));
  }
};

// The one record that refuses undeclared keys.
struct RegenerationConfig {
  std::string kind;
  std::string profile;
  std::string chunking_policy;
  std::string preprocessing_policy;
  static constexpr auto json_record() {
    // An undeclared key fails with "unknown field", listing the four declared names in order.
    return strict_record(
        "VectorRegenerationConfig", required("kind", &RegenerationConfig::kind),
        required("profile", &RegenerationConfig::profile),
        required("chunking_policy", &RegenerationConfig::chunking_policy),
        required("preprocessing_policy", &RegenerationConfig::preprocessing_policy));
  }
};

// Numbers of every kind, for range and type checks.
struct Numbers {
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  bool flag = false;
  // Defaulted fields keep these initializers when absent, so an empty object writes max_tokens as
  // 512 and separator as a single space.
  uint64_t max_tokens = 512;
  std::string separator = " ";
  static constexpr auto json_record() {
    return record("Numbers", defaulted("u32", &Numbers::u32), defaulted("u64", &Numbers::u64),
                  defaulted("i64", &Numbers::i64), defaulted("f64", &Numbers::f64),
                  defaulted("flag", &Numbers::flag), defaulted("max_tokens", &Numbers::max_tokens),
                  defaulted("separator", &Numbers::separator));
  }
};

}  // namespace tarnel::json::testing
