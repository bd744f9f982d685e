/*
 * Parses a collection's secondary index definitions, checks them against the collection kind, and
 * turns JSON payloads into index entries. parse_operational_secondary_indexes_json rejects blank
 * or repeated index names and passes each definition to check_definition. Both extraction paths
 * share extract_secondary_index_slot and fill_slot. Mutation extraction keeps only
 * append_only_field_time definitions, and current-row extraction keeps only the two latest_state
 * kinds. Any other definition is skipped, not rejected.
 */
#include "engine/operational/secondary_index.h"

#include <set>

#include "engine/operational/payload.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

namespace {

using Definitions = std::vector<OperationalSecondaryIndexDefinition>;

base::Result<void, std::string> reject(std::string message) {
  return base::err(std::move(message));
}

std::string index_message(const std::string& name, std::string_view rest) {
  return "secondary index " + single_quoted(name) + " " + std::string(rest);
}

base::Result<void, std::string> check_definition(const OperationalSecondaryIndexDefinition& d,
                                                 OperationalCollectionKind kind) {
  // The append-only variant is tested first. An append_only_field_time definition in a
  // latest_state collection gets the append_only_log message. Either latest_state variant in an
  // append_only_log collection falls through to the latest_state message below.
  const bool latest = kind == OperationalCollectionKind::LatestState;
  if (const auto* a = std::get_if<AppendOnlyFieldTime>(&d.value)) {
    if (latest) return reject(index_message(a->name, "only supports append_only_log collections"));
    if (is_blank_name(a->field) || is_blank_name(a->time_field))
      return reject(index_message(a->name, "field names must not be empty"));
    return {};
  }
  if (!latest) return reject(index_message(d.name(), "only supports latest_state collections"));
  if (const auto* f = std::get_if<LatestStateField>(&d.value)) {
    if (is_blank_name(f->field))
      return reject(index_message(f->name, "field names must not be empty"));
    return {};
  }
  // Both other alternatives returned above, so std::get cannot throw here.
  const auto& c = std::get<LatestStateComposite>(d.value);
  // The limit of three matches the three slot pairs of an entry.
  if (c.fields.empty() || c.fields.size() > 3)
    return reject(index_message(c.name, "must declare between 1 and 3 fields"));
  // The views point into c.fields, which does not change during the loop. Example: fields [a, b,
  // a] fail on the second a with the duplicate-field message.
  std::set<std::string_view> seen;
  for (const OperationalSecondaryIndexField& member : c.fields) {
    if (is_blank_name(member.name))
      return reject(index_message(c.name, "field names must not be empty"));
    if (!seen.insert(member.name).second)
      return reject(
          index_message(c.name, "contains duplicate field " + single_quoted(member.name)));
  }
  return {};
}

void fill_slot(OperationalSecondaryIndexEntry& e, size_t slot, OperationalSecondaryIndexSlot v) {
  // Slot 0 picks slot1, slot 1 picks slot2, and any larger value picks slot3. Both columns are
  // overwritten, so a text slot leaves the integer column empty, and the reverse.
  auto& text = slot == 0 ? e.slot1_text : slot == 1 ? e.slot2_text : e.slot3_text;
  auto& integer = slot == 0 ? e.slot1_integer : slot == 1 ? e.slot2_integer : e.slot3_integer;
  text = std::move(v.text);
  integer = v.integer;
}

}  // namespace

const std::string& OperationalSecondaryIndexDefinition::name() const {
  return std::visit([](const auto& d) -> const std::string& { return d.name; }, value);
}

base::Result<Definitions, std::string> parse_operational_secondary_indexes_json(
    std::string_view secondary_indexes_json, OperationalCollectionKind kind) {
  // An empty column reads as zero definitions instead of a JSON error.
  const std::string_view text = secondary_indexes_json.empty() ? "[]" : secondary_indexes_json;
  auto read = json::read<Definitions>(text);
  if (!read.ok()) return base::err("invalid secondary_indexes_json: " + read.error().display());
  Definitions definitions = std::move(read).value();
  // Checking stops at the first failing definition in text order. The views stay valid because
  // definitions is not modified before it is returned.
  std::set<std::string_view> seen;
  for (const OperationalSecondaryIndexDefinition& d : definitions) {
    if (is_blank_name(d.name()))
      return base::err(std::string("secondary_indexes_json index names must not be empty"));
    if (!seen.insert(d.name()).second)
      return base::err("secondary_indexes_json contains duplicate index " +
                       single_quoted(d.name()));
    auto checked = check_definition(d, kind);
    if (!checked.ok()) return base::err(std::move(checked).error());
  }
  return definitions;
}

std::optional<OperationalSecondaryIndexSlot> extract_secondary_index_slot(
    const json::Value& payload, std::string_view key,
    OperationalSecondaryIndexValueType value_type) {
  const json::Value* member = payload.find(key);
  if (!member) return std::nullopt;
  // Only String takes the text path. Integer and Timestamp both go to the integer path, so a
  // timestamp key is a plain 64-bit integer here.
  if (value_type == OperationalSecondaryIndexValueType::String) {
    if (member->kind() != json::Value::Kind::String) return std::nullopt;
    return OperationalSecondaryIndexSlot{member->as_string(), std::nullopt};
  }
  std::optional<int64_t> i = json_integer_i64(*member);
  if (!i) return std::nullopt;
  return OperationalSecondaryIndexSlot{std::nullopt, *i};
}

std::vector<OperationalSecondaryIndexEntry> extract_secondary_index_entries_for_mutation(
    const Definitions& definitions, std::string_view payload_json) {
  // With no definitions, the payload is not parsed at all.
  if (definitions.empty()) return {};
  std::optional<json::Value> payload = read_payload_object(payload_json);
  if (!payload) return {};
  return extract_secondary_index_entries_for_mutation(definitions, *payload);
}

std::vector<OperationalSecondaryIndexEntry> extract_secondary_index_entries_for_mutation(
    const Definitions& definitions, const json::Value& payload) {
  std::vector<OperationalSecondaryIndexEntry> entries;
  for (const OperationalSecondaryIndexDefinition& d : definitions) {
    const auto* a = std::get_if<AppendOnlyFieldTime>(&d.value);
    if (!a) continue;
    const json::Value* time = payload.find(a->time_field);
    // Example: with field user and time_field ts, the payload {"user":"a","ts":10} gives one entry
    // with sort_timestamp 10 and slot1_text a. Without a ts member, the definition is skipped.
    std::optional<int64_t> sort_timestamp = time ? json_integer_i64(*time) : std::nullopt;
    if (!sort_timestamp) continue;
    auto slot = extract_secondary_index_slot(payload, a->field, a->value_type);
    if (!slot) continue;
    OperationalSecondaryIndexEntry e;
    e.index_name = a->name;
    e.sort_timestamp = sort_timestamp;
    fill_slot(e, 0, std::move(*slot));
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<OperationalSecondaryIndexEntry> extract_secondary_index_entries_for_current(
    const Definitions& definitions, std::string_view payload_json, int64_t sort_timestamp) {
  std::vector<OperationalSecondaryIndexEntry> entries;
  if (definitions.empty()) return entries;
  std::optional<json::Value> payload = read_payload_object(payload_json);
  if (!payload) return entries;
  for (const OperationalSecondaryIndexDefinition& d : definitions) {
    OperationalSecondaryIndexEntry e;
    e.index_name = d.name();
    // Every entry carries the caller's sort_timestamp, not a value from the payload.
    e.sort_timestamp = sort_timestamp;
    if (const auto* f = std::get_if<LatestStateField>(&d.value)) {
      auto slot = extract_secondary_index_slot(*payload, f->field, f->value_type);
      if (!slot) continue;
      fill_slot(e, 0, std::move(*slot));
    } else if (const auto* c = std::get_if<LatestStateComposite>(&d.value)) {
      bool complete = true;
      // Keys are read in declared order, and the loop stops at the first missing or mistyped one.
      // Example: keys [a, b] on {"a":"x"} fill slot1, then stop, and no entry is kept. The bound
      // of 3 keeps fill_slot within its slots.
      for (size_t i = 0; i < c->fields.size() && i < 3 && complete; ++i) {
        auto slot =
            extract_secondary_index_slot(*payload, c->fields[i].name, c->fields[i].value_type);
        if (slot)
          fill_slot(e, i, std::move(*slot));
        else
          complete = false;
      }
      if (!complete) continue;
    } else {
      // AppendOnlyFieldTime definitions give no current-row entries.
      continue;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace tarnel::engine
