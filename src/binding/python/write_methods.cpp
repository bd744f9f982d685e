#include "binding/python/write_methods.h"

#include <string>

#include "binding/boundary.h"
#include "binding/python/args.h"
#include "binding/python/engine_core.h"
#include "binding/python/exceptions.h"
#include "engine/api/write_request.h"

namespace tarnel::binding::python {
namespace {

// Reads the one `request_json` argument of a write method into its request: size first, then
// the reader. Returns false with the exception set.
template <class Record>
bool read_request(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  const JsonSizeLimit& limit, std::string_view prefix, Record& out) {
  std::string request_json;
  if (!parse_args(sig, args, nargs, kwnames, request_json)) return false;
  auto record = read_json_argument<Record>(request_json, limit, prefix);
  if (!record.ok()) {
    raise_error(record.error());
    return false;
  }
  out = std::move(record).value();
  return true;
}

// Turns the writer's answer into the method's result: the access failure, the engine failure or
// the answer's record as compact JSON.
template <class EngineAnswer>
PyObject* finish(BindingResult<EngineAnswer>&& answer) {
  if (!answer.ok()) return raise_error(answer.error());
  auto text = encode_json(answer.value());
  if (!text.ok()) return raise_error(text.error());
  return str_from(text.value()).release();
}

}  // namespace

PyObject* engine_core_submit_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static const Signature kSig{"EngineCore.submit_write()", {"request_json"}, 1};
  engine::WriteRequest request;
  if (!read_request(kSig, args, nargs, kwnames, kWriteRequestLimit, kInvalidWriteRequestJson,
                    request)) {
    return nullptr;
  }
  auto outcome =
      run_on_engine(self, [&](const Engine& e) { return e.submit_write(std::move(request)); });
  return finish(std::move(outcome));
}

PyObject* engine_core_touch_last_accessed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  static const Signature kSig{"EngineCore.touch_last_accessed()", {"request_json"}, 1};
  engine::LastAccessTouchRequest request;
  if (!read_request(kSig, args, nargs, kwnames, kTouchRequestLimit, kInvalidTouchRequestJson,
                    request)) {
    return nullptr;
  }
  auto outcome = run_on_engine(
      self, [&](const Engine& e) { return e.touch_last_accessed(std::move(request)); });
  return finish(std::move(outcome));
}

std::span<PyMethodDef> write_method_defs() {
  // A function-local table: its function pointers are set on first use, never read before.
  static PyMethodDef defs[] = {
      {"submit_write", fastcall(engine_core_submit_write), kFastKw,
       "submit_write($self, request_json)\n--\n\n"},
      {"touch_last_accessed", fastcall(engine_core_touch_last_accessed), kFastKw,
       "touch_last_accessed($self, request_json)\n--\n\n"},
  };
  return defs;
}

}  // namespace tarnel::binding::python
