#include "binding/python/operational_methods.h"

#include <optional>
#include <string>
#include <utility>

#include "binding/boundary.h"
#include "binding/python/args.h"
#include "binding/python/engine_core.h"
#include "binding/python/exceptions.h"
#include "engine/admin/service.h"
#include "engine/operational/registry.h"

namespace tarnel::binding::python {
namespace {

// Runs `operation(const AdminService&)` with the interpreter lock released under the engine
// lock, on a copy of the engine's admin handle; back with the interpreter lock, raises the
// failure or returns `to_text(result)`.
template <class Operation, class ToText>
PyObject* run_operational(PyObject* self, Operation&& operation, ToText&& to_text) {
  auto outcome = run_on_engine(self, [&](const Engine& e) {
    const engine::AdminHandle admin = e.runtime().admin();
    return operation(admin.service());
  });
  if (!outcome.ok()) return raise_engine_access(outcome.error());
  auto& result = outcome.value();
  if (!result.ok()) return raise_engine_error(result.error());
  auto text = to_text(result.value());
  if (!text.ok()) return raise_boundary(text.error());
  return str_from(text.value()).release();
}

base::Result<std::string, BoundaryError> record_text(
    const engine::OperationalCollectionRecord& record) {
  return encode_json(record);
}

// Binds `name` and one configuration text, checking only the text's size: the engine reads it.
bool bind_update(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 const JsonSizeLimit& limit, std::string& name, std::string& text) {
  if (!parse_args(sig, args, nargs, kwnames, name, text)) return false;
  auto size = check_json_size(text, limit);
  if (!size.ok()) {
    raise_boundary(size.error());
    return false;
  }
  return true;
}

PyObject* engine_core_register_operational_collection(PyObject* self, PyObject* const* args,
                                                      Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.register_operational_collection()", {"request_json"}, 1};
  std::string request_json;
  if (!parse_args(kSig, args, nargs, kwnames, request_json)) return nullptr;
  auto request = read_json_argument<engine::OperationalRegisterRequest>(
      request_json, kOperationalCollectionLimit, kInvalidOperationalCollectionJson);
  if (!request.ok()) return raise_boundary(request.error());
  return run_operational(
      self,
      [&](const engine::AdminService& a) {
        return a.register_operational_collection(request.value());
      },
      record_text);
}

PyObject* engine_core_describe_operational_collection(PyObject* self, PyObject* const* args,
                                                      Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.describe_operational_collection()", {"name"}, 1};
  std::string name;
  if (!parse_args(kSig, args, nargs, kwnames, name)) return nullptr;
  return run_operational(
      self, [&](const engine::AdminService& a) { return a.describe_operational_collection(name); },
      [](const std::optional<engine::OperationalCollectionRecord>& record)
          -> base::Result<std::string, BoundaryError> {
        if (!record) return std::string(kNullResult);
        return encode_json(*record);
      });
}

PyObject* engine_core_update_operational_collection_filters(PyObject* self, PyObject* const* args,
                                                            Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{
      "EngineCore.update_operational_collection_filters()", {"name", "filter_fields_json"}, 2};
  std::string name, text;
  if (!bind_update(kSig, args, nargs, kwnames, kFilterFieldsLimit, name, text)) return nullptr;
  return run_operational(
      self,
      [&](const engine::AdminService& a) {
        return a.update_operational_collection_filters(name, text);
      },
      record_text);
}

PyObject* engine_core_update_operational_collection_validation(PyObject* self,
                                                               PyObject* const* args,
                                                               Py_ssize_t nargs,
                                                               PyObject* kwnames) {
  static const Signature kSig{
      "EngineCore.update_operational_collection_validation()", {"name", "validation_json"}, 2};
  std::string name, text;
  if (!bind_update(kSig, args, nargs, kwnames, kValidationLimit, name, text)) return nullptr;
  return run_operational(
      self,
      [&](const engine::AdminService& a) {
        return a.update_operational_collection_validation(name, text);
      },
      record_text);
}

PyObject* engine_core_update_operational_collection_secondary_indexes(PyObject* self,
                                                                      PyObject* const* args,
                                                                      Py_ssize_t nargs,
                                                                      PyObject* kwnames) {
  static const Signature kSig{"EngineCore.update_operational_collection_secondary_indexes()",
                              {"name", "secondary_indexes_json"},
                              2};
  std::string name, text;
  if (!bind_update(kSig, args, nargs, kwnames, kSecondaryIndexesLimit, name, text)) return nullptr;
  return run_operational(
      self,
      [&](const engine::AdminService& a) {
        return a.update_operational_collection_secondary_indexes(name, text);
      },
      record_text);
}

PyObject* engine_core_disable_operational_collection(PyObject* self, PyObject* const* args,
                                                     Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.disable_operational_collection()", {"name"}, 1};
  std::string name;
  if (!parse_args(kSig, args, nargs, kwnames, name)) return nullptr;
  return run_operational(
      self, [&](const engine::AdminService& a) { return a.disable_operational_collection(name); },
      record_text);
}

}  // namespace

std::span<PyMethodDef> operational_method_defs() {
  // A function-local table: its function pointers are set on first use, never read before.
  static PyMethodDef defs[] = {
      {"register_operational_collection", fastcall(engine_core_register_operational_collection),
       kFastKw, "register_operational_collection($self, request_json)\n--\n\n"},
      {"describe_operational_collection", fastcall(engine_core_describe_operational_collection),
       kFastKw, "describe_operational_collection($self, name)\n--\n\n"},
      {"update_operational_collection_filters",
       fastcall(engine_core_update_operational_collection_filters), kFastKw,
       "update_operational_collection_filters($self, name, filter_fields_json)\n--\n\n"},
      {"update_operational_collection_validation",
       fastcall(engine_core_update_operational_collection_validation), kFastKw,
       "update_operational_collection_validation($self, name, validation_json)\n--\n\n"},
      {"update_operational_collection_secondary_indexes",
       fastcall(engine_core_update_operational_collection_secondary_indexes), kFastKw,
       "update_operational_collection_secondary_indexes($self, name, secondary_indexes_json)\n--"
       "\n\n"},
      {"disable_operational_collection", fastcall(engine_core_disable_operational_collection),
       kFastKw, "disable_operational_collection($self, name)\n--\n\n"},
  };
  return defs;
}

}  // namespace tarnel::binding::python
