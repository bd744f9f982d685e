// What the writer's resolve phase needs to know about an operational collection's stored
// configuration: its declared filter fields and its validation contract.
//
// Until operational collections can be registered, only a collection's default configuration
// (no filter fields, no contract) can be read; a collection row that declares more was not made
// by this engine and is refused rather than written unchecked. The collection layer replaces
// these readers with its full parsers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/error.h"
#include "engine/writer/types.h"

namespace tarnel::engine::writer {

// True when `json` is an empty JSON array, with space, tab, newline or carriage return allowed
// around and between the brackets: the only declared list a stored collection may hold yet.
bool is_empty_json_list(std::string_view json);

// A collection's parsed validation contract.
struct OperationalContract {};

// A collection's `filter_fields_json`: the declared filter fields, or an error text.
base::Result<std::vector<OperationalFilterField>, std::string> parse_stored_filter_fields(
    std::string_view json);

// A collection's `validation_json`: no contract for the empty text, else the contract or an
// error text.
base::Result<std::optional<OperationalContract>, std::string> parse_stored_validation_contract(
    std::string_view json);

// Checks one Append or Put payload against `contract`; a Delete is never checked. Fails with
// InvalidWrite when the contract enforces and the payload violates it.
EngineStatus check_write_against_contract(const OperationalContract& contract,
                                          const OperationalWrite& write);

}  // namespace tarnel::engine::writer
