// The EngineCore methods of administration: provenance (trace, excision, purge, restore, audit
// purge), checks, export and introspection. REQUIRES: called by the interpreter with the
// interpreter lock held.
#pragma once

#include <span>
#include <utility>

#include "binding/boundary.h"
#include "binding/python/engine_core.h"
#include "binding/python/exceptions.h"
#include "binding/python/py.h"

namespace tarnel::binding::python {

// Shared by the administration areas (provenance, checks, operational collections).
// Runs `operation(const Engine&)` with the interpreter lock released under the engine lock. Back
// with the interpreter lock, raises the failure or returns the report, turned into its record by
// `to_record`, as compact JSON.
template <class Operation, class ToRecord>
PyObject* run_admin(PyObject* self, Operation&& operation, ToRecord&& to_record) {
  auto report = run_on_engine(self, std::forward<Operation>(operation));
  if (!report.ok()) return raise_error(report.error());
  auto text = encode_json(to_record(std::move(report).value()));
  if (!text.ok()) return raise_error(text.error());
  return str_from(text.value()).release();
}

// The report itself is the record.
inline constexpr auto as_is = [](auto&& report) { return std::move(report); };

// This area's entries of the EngineCore method table.
std::span<PyMethodDef> admin_method_defs();

}  // namespace tarnel::binding::python
