// The JSON entry points of the introspection reports: each calls the engine and writes the report
// as JSON itself, so the Python method only hands the text on. capabilities_json needs no engine.
#pragma once

#include <string>
#include <string_view>

#include "binding/admin_entry.h"
#include "binding/engine_handle.h"

namespace tarnel::binding {

BindingResult<std::string> capabilities_json();
BindingResult<std::string> current_config_json(const Engine& engine);
BindingResult<std::string> describe_kind_json(const Engine& engine, std::string_view kind);

}  // namespace tarnel::binding
