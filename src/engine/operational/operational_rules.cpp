/*
 * Reads a stored collection's filter fields and validation contract, accepting only the default
 * configuration and refusing anything else with a fixed message. The filter fields must be an
 * empty JSON list, and the contract text must be exactly empty. Because the contract type holds
 * nothing, the contract check returns success for every write.
 */
#include "engine/operational/operational_rules.h"

namespace tarnel::engine::writer {

namespace {

// Trims only ASCII space, tab, newline and carriage return; text made only of these gives an empty
// view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

constexpr std::string_view kUnsupported =
    "declared filter fields and validation contracts are not supported yet";

}  // namespace

bool is_empty_json_list(std::string_view json) {
  std::string_view t = trim(json);
  // Examples: " [ \n ] " is true, while "[1]", "[]x" and "[" are false.
  return t.size() >= 2 && t.front() == '[' && t.back() == ']' &&
         trim(t.substr(1, t.size() - 2)).empty();
}

base::Result<std::vector<OperationalFilterField>, std::string> parse_stored_filter_fields(
    std::string_view json) {
  if (is_empty_json_list(json)) return std::vector<OperationalFilterField>{};
  return base::err(std::string("invalid filter_fields_json: ") + std::string(kUnsupported));
}

base::Result<std::optional<OperationalContract>, std::string> parse_stored_validation_contract(
    std::string_view json) {
  // Only the exactly empty text means no contract; a text of spaces is refused.
  if (json.empty()) return std::optional<OperationalContract>{};
  return base::err(std::string("invalid validation_json: ") + std::string(kUnsupported));
}

EngineStatus check_write_against_contract(const OperationalContract&, const OperationalWrite&) {
  return {};
}

}  // namespace tarnel::engine::writer
