/*
 * Exposes the engine's operations on operational collections as EngineCore methods, and each
 * method follows the same path. parse_args binds the vector-call arguments against a static
 * Signature, and any JSON argument is read or size-checked. Then run_operational or run_to_text
 * hands one const Engine call to run_on_engine and turns its result into a Python str. A failure
 * at any stage (binding, JSON reading, the engine, or converting the result to text) goes through
 * raise_error, and the method returns null. Every argument check runs before run_on_engine is
 * called, so bad input never reaches the engine. operational_method_defs publishes the fifteen
 * methods as method-table entries with their text signatures.
 */
#include "binding/python/operational_methods.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/boundary.h"
#include "binding/python/args.h"
#include "binding/python/engine_core.h"
#include "binding/python/exceptions.h"

namespace tarnel::binding::python {
namespace {

// Runs `operation(const Engine&)` with the interpreter lock released under the engine lock; back
// with the interpreter lock, raises the failure or returns `to_text(result)`.
template <class Operation, class ToText>
PyObject* run_to_text(PyObject* self, Operation&& operation, ToText&& to_text) {
  // An engine failure is raised before to_text runs, so to_text only ever receives a successful
  // result.
  auto result = run_on_engine(self, std::forward<Operation>(operation));
  if (!result.ok()) return raise_error(result.error());
  // to_text returns a result with ok() and error() rather than plain text, so a failed conversion
  // is raised the same way as a failed engine call.
  auto text = to_text(result.value());
  if (!text.ok()) return raise_error(text.error());
  // str_from accepts only UTF-8. If the text is not UTF-8, the decoding error stays set and
  // release() hands back null, which becomes the method's failure return.
  return str_from(text.value()).release();
}

// A generic lambda, so one constant serves every report type that encode_json accepts. It is used
// wherever the engine's report is itself the record to return.
constexpr auto kReportText = [](const auto& report) { return encode_json(report); };

// The same, for reports that are their own JSON records.
template <class Operation>
PyObject* run_operational(PyObject* self, Operation&& operation) {
  // Passes kReportText, so the engine's report is encoded to text just as it is.
  return run_to_text(self, std::forward<Operation>(operation), kReportText);
}

// The overload that takes the caller's own conversion. The register, update and disable methods
// use it with record_text, and describe uses it with a lambda that handles an absent record.
template <class Operation, class ToText>
PyObject* run_operational(PyObject* self, Operation&& operation, ToText&& to_text) {
  // to_text is forwarded unchanged; run_to_text does the rest.
  return run_to_text(self, std::forward<Operation>(operation), std::forward<ToText>(to_text));
}

// A plain non-template function, so the record-returning methods can pass it by name. It accepts
// only an OperationalCollectionRecord.
BindingResult<std::string> record_text(const engine::OperationalCollectionRecord& record) {
  return encode_json(record);
}

// Binds `name` and one configuration text, checking only the text's size: the engine reads it.
bool bind_update(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 const JsonSizeLimit& limit, std::string& name, std::string& text) {
  // name and text are bound in the Signature's order, and both are required by every caller's
  // Signature.
  if (!parse_args(sig, args, nargs, kwnames, name, text)) return false;
  // Only the size is checked here. A small text that is not valid configuration fails only when
  // the engine reads it, under the engine lock.
  auto size = check_json_size(text, limit);
  if (!size.ok()) {
    // The value raise_error returns is dropped. The caller sees false and returns null itself.
    raise_error(size.error());
    return false;
  }
  return true;
}

PyObject* engine_core_register_operational_collection(PyObject* self, PyObject* const* args,
                                                      Py_ssize_t nargs, PyObject* kwnames) {
  // The last field agrees with the text signature in operational_method_defs: the first this many
  // parameters are required, and here that is request_json alone.
  static const Signature kSig{"EngineCore.register_operational_collection()", {"request_json"}, 1};
  std::string request_json;
  if (!parse_args(kSig, args, nargs, kwnames, request_json)) return nullptr;
  // The request is read and bounded by kOperationalCollectionLimit before the engine is involved.
  // A text that is too large or not readable as a register request fails here, with
  // kInvalidOperationalCollectionJson as its error kind.
  auto request = read_json_argument<engine::OperationalRegisterRequest>(
      request_json, kOperationalCollectionLimit, kInvalidOperationalCollectionJson);
  if (!request.ok()) return raise_error(request.error());
  // The lambda captures request by reference. run_operational calls it and finishes with it before
  // returning, so the reference outlives every use.
  return run_operational(
      self, [&](const Engine& a) { return a.register_operational_collection(request.value()); },
      record_text);
}

PyObject* engine_core_describe_operational_collection(PyObject* self, PyObject* const* args,
                                                      Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.describe_operational_collection()", {"name"}, 1};
  std::string name;
  if (!parse_args(kSig, args, nargs, kwnames, name)) return nullptr;
  return run_operational(
      self, [&](const Engine& a) { return a.describe_operational_collection(name); },
      [](const std::optional<engine::OperationalCollectionRecord>& record)
          -> BindingResult<std::string> {
        // An unknown collection produces the kNullResult text instead of an error, so the Python
        // caller receives a str in both cases and must tell them apart itself.
        if (!record) return std::string(kNullResult);
        return encode_json(*record);
      });
}

PyObject* engine_core_update_operational_collection_filters(PyObject* self, PyObject* const* args,
                                                            Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{
      "EngineCore.update_operational_collection_filters()", {"name", "filter_fields_json"}, 2};
  std::string name, text;
  // kFilterFieldsLimit bounds only filter_fields_json; name is not size-checked.
  if (!bind_update(kSig, args, nargs, kwnames, kFilterFieldsLimit, name, text)) return nullptr;
  return run_operational(
      self, [&](const Engine& a) { return a.update_operational_collection_filters(name, text); },
      record_text);
}

PyObject* engine_core_update_operational_collection_validation(PyObject* self,
                                                               PyObject* const* args,
                                                               Py_ssize_t nargs,
                                                               PyObject* kwnames) {
  static const Signature kSig{
      "EngineCore.update_operational_collection_validation()", {"name", "validation_json"}, 2};
  std::string name, text;
  // Same path as the filter update, bounded by kValidationLimit instead.
  if (!bind_update(kSig, args, nargs, kwnames, kValidationLimit, name, text)) return nullptr;
  return run_operational(
      self, [&](const Engine& a) { return a.update_operational_collection_validation(name, text); },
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
  // Same path again, bounded by kSecondaryIndexesLimit.
  if (!bind_update(kSig, args, nargs, kwnames, kSecondaryIndexesLimit, name, text)) return nullptr;
  return run_operational(
      self,
      [&](const Engine& a) {
        return a.update_operational_collection_secondary_indexes(name, text);
      },
      record_text);
}

PyObject* engine_core_disable_operational_collection(PyObject* self, PyObject* const* args,
                                                     Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.disable_operational_collection()", {"name"}, 1};
  std::string name;
  if (!parse_args(kSig, args, nargs, kwnames, name)) return nullptr;
  // Like register and the updates, this returns the collection's record text through record_text.
  return run_operational(
      self, [&](const Engine& a) { return a.disable_operational_collection(name); }, record_text);
}

PyObject* engine_core_read_operational_collection(PyObject* self, PyObject* const* args,
                                                  Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.read_operational_collection()", {"request_json"}, 1};
  std::string request_json;
  if (!parse_args(kSig, args, nargs, kwnames, request_json)) return nullptr;
  // Read requests have their own size limit and error kind, separate from those used for
  // registration.
  auto request = read_json_argument<engine::OperationalReadRequest>(
      request_json, kOperationalReadLimit, kInvalidOperationalReadJson);
  if (!request.ok()) return raise_error(request.error());
  // Calling run_to_text with kReportText is exactly what the one-argument run_operational does.
  return run_to_text(
      self, [&](const Engine& e) { return e.read_operational_collection(request.value()); },
      kReportText);
}

PyObject* engine_core_trace_operational_collection(PyObject* self, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames) {
  // Only collection_name is required. When record_key is omitted it stays nullopt and the engine
  // receives it as absent, which the text signature shows as None.
  static const Signature kSig{
      "EngineCore.trace_operational_collection()", {"collection_name", "record_key"}, 1};
  std::string collection_name;
  std::optional<std::string> record_key;
  if (!parse_args(kSig, args, nargs, kwnames, collection_name, record_key)) return nullptr;
  return run_operational(self, [&](const Engine& a) {
    return a.trace_operational_collection(collection_name, record_key);
  });
}

PyObject* engine_core_rebuild_operational_current(PyObject* self, PyObject* const* args,
                                                  Py_ssize_t nargs, PyObject* kwnames) {
  // Zero required parameters: when collection_name is omitted, the engine receives nullopt, shown
  // as None in the text signature.
  static const Signature kSig{"EngineCore.rebuild_operational_current()", {"collection_name"}, 0};
  std::optional<std::string> collection_name;
  if (!parse_args(kSig, args, nargs, kwnames, collection_name)) return nullptr;
  return run_operational(
      self, [&](const Engine& a) { return a.rebuild_operational_current(collection_name); });
}

PyObject* engine_core_rebuild_operational_secondary_indexes(PyObject* self, PyObject* const* args,
                                                            Py_ssize_t nargs, PyObject* kwnames) {
  // Unlike rebuild_operational_current, collection_name is required here and is bound as a plain
  // string.
  static const Signature kSig{
      "EngineCore.rebuild_operational_secondary_indexes()", {"collection_name"}, 1};
  std::string collection_name;
  if (!parse_args(kSig, args, nargs, kwnames, collection_name)) return nullptr;
  return run_operational(self, [&](const Engine& a) {
    return a.rebuild_operational_secondary_indexes(collection_name);
  });
}

PyObject* engine_core_validate_operational_collection_history(PyObject* self, PyObject* const* args,
                                                              Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{
      "EngineCore.validate_operational_collection_history()", {"collection_name"}, 1};
  std::string collection_name;
  if (!parse_args(kSig, args, nargs, kwnames, collection_name)) return nullptr;
  return run_operational(self, [&](const Engine& a) {
    return a.validate_operational_collection_history(collection_name);
  });
}

PyObject* engine_core_plan_operational_retention(PyObject* self, PyObject* const* args,
                                                 Py_ssize_t nargs, PyObject* kwnames) {
  // Only now_timestamp is required. The engine receives the caller's timestamp as given; this code
  // reads no clock.
  static const Signature kSig{"EngineCore.plan_operational_retention()",
                              {"now_timestamp", "collection_names", "max_collections"},
                              1};
  int64_t now_timestamp = 0;
  // collection_names and max_collections stay nullopt when omitted, and the engine receives them
  // as absent.
  std::optional<std::vector<std::string>> collection_names;
  std::optional<uint64_t> max_collections;
  if (!parse_args(kSig, args, nargs, kwnames, now_timestamp, collection_names, max_collections)) {
    return nullptr;
  }
  return run_operational(self, [&](const Engine& a) {
    return a.plan_operational_retention(now_timestamp, collection_names, max_collections);
  });
}

PyObject* engine_core_run_operational_retention(PyObject* self, PyObject* const* args,
                                                Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineCore.run_operational_retention()",
                              {"now_timestamp", "collection_names", "max_collections", "dry_run"},
                              1};
  int64_t now_timestamp = 0;
  std::optional<std::vector<std::string>> collection_names;
  std::optional<uint64_t> max_collections;
  // false is the default the text signature shows as dry_run=False.
  bool dry_run = false;
  if (!parse_args(kSig, args, nargs, kwnames, now_timestamp, collection_names, max_collections,
                  dry_run)) {
    return nullptr;
  }
  return run_operational(self, [&](const Engine& a) {
    return a.run_operational_retention(now_timestamp, collection_names, max_collections, dry_run);
  });
}

PyObject* engine_core_compact_operational_collection(PyObject* self, PyObject* const* args,
                                                     Py_ssize_t nargs, PyObject* kwnames) {
  // Both name and dry_run are required here, unlike run_operational_retention, where dry_run may
  // be omitted.
  static const Signature kSig{
      "EngineCore.compact_operational_collection()", {"name", "dry_run"}, 2};
  std::string name;
  bool dry_run = false;
  if (!parse_args(kSig, args, nargs, kwnames, name, dry_run)) return nullptr;
  return run_operational(
      self, [&](const Engine& a) { return a.compact_operational_collection(name, dry_run); });
}

PyObject* engine_core_purge_operational_collection(PyObject* self, PyObject* const* args,
                                                   Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{
      "EngineCore.purge_operational_collection()", {"name", "before_timestamp"}, 2};
  std::string name;
  // before_timestamp is required and passed to the engine as given.
  int64_t before_timestamp = 0;
  if (!parse_args(kSig, args, nargs, kwnames, name, before_timestamp)) return nullptr;
  return run_operational(self, [&](const Engine& a) {
    return a.purge_operational_collection(name, before_timestamp);
  });
}

}  // namespace

// Returns a span over a function-local static array, so the span stays valid for the rest of the
// process and the method table can keep it.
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
      {"read_operational_collection", fastcall(engine_core_read_operational_collection), kFastKw,
       "read_operational_collection($self, request_json)\n--\n\n"},
      {"trace_operational_collection", fastcall(engine_core_trace_operational_collection), kFastKw,
       "trace_operational_collection($self, collection_name, record_key=None)\n--\n\n"},
      {"rebuild_operational_current", fastcall(engine_core_rebuild_operational_current), kFastKw,
       "rebuild_operational_current($self, collection_name=None)\n--\n\n"},
      {"validate_operational_collection_history",
       fastcall(engine_core_validate_operational_collection_history), kFastKw,
       "validate_operational_collection_history($self, collection_name)\n--\n\n"},
      {"rebuild_operational_secondary_indexes",
       fastcall(engine_core_rebuild_operational_secondary_indexes), kFastKw,
       "rebuild_operational_secondary_indexes($self, collection_name)\n--\n\n"},
      {"plan_operational_retention", fastcall(engine_core_plan_operational_retention), kFastKw,
       "plan_operational_retention($self, now_timestamp, collection_names=None, "
       "max_collections=None)\n--\n\n"},
      {"run_operational_retention", fastcall(engine_core_run_operational_retention), kFastKw,
       "run_operational_retention($self, now_timestamp, collection_names=None, "
       "max_collections=None, dry_run=False)\n--\n\n"},
      {"compact_operational_collection", fastcall(engine_core_compact_operational_collection),
       kFastKw, "compact_operational_collection($self, name, dry_run)\n--\n\n"},
      {"purge_operational_collection", fastcall(engine_core_purge_operational_collection), kFastKw,
       "purge_operational_collection($self, name, before_timestamp)\n--\n\n"},
  };
  // Each of the 15 entries carries a text signature followed by "--" and an empty line. "$self"
  // marks the bound instance, which Python leaves out of the displayed signature.
  return defs;
}

}  // namespace tarnel::binding::python
