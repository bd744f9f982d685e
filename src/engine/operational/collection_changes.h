// Replacing a registered collection's filter fields, validation contract or secondary index
// definitions. Each call checks the new text, stores it exactly as passed, brings the rows
// derived from it in line with the stored history, writes its audit event and returns the record,
// all in one immediate transaction on its own connection.
#pragma once

#include <string_view>

#include "engine/admin/service.h"
#include "engine/error.h"
#include "engine/operational/registry.h"

namespace tarnel::engine {

// Refuses the empty text, parses it (before any connection is opened), stores it and derives
// again the filter values of every stored mutation of the collection, in mutation_order. Event
// "operational_collection_filter_fields_updated" {field_count, inserted_filter_values,
// mutations_backfilled}.
EngineResult<OperationalCollectionRecord> update_operational_collection_filters(
    const AdminService& admin, std::string_view name, std::string_view filter_fields_json);

// Parses the contract first (the empty text removes it) and stores it; stored payloads are not
// checked again. Event "operational_collection_validation_updated" {has_validation}.
EngineResult<OperationalCollectionRecord> update_operational_collection_validation(
    const AdminService& admin, std::string_view name, std::string_view validation_json);

// Reads the record first (an unregistered name is reported whatever the text), parses the
// definitions for its kind, stores them and rebuilds every index entry of the collection. Event
// "operational_collection_secondary_indexes_updated" {current_entries_rebuilt, index_count,
// mutation_entries_rebuilt}.
EngineResult<OperationalCollectionRecord> update_operational_collection_secondary_indexes(
    const AdminService& admin, std::string_view name, std::string_view secondary_indexes_json);

}  // namespace tarnel::engine
