// Argument binding for methods declared METH_FASTCALL | METH_KEYWORDS: parameters by position or
// by keyword, defaults for trailing parameters, and conversions to C++ values. Failures raise the
// same TypeError texts as a Python function with the same signature would, prefixed by the
// method's full name, so callers see one consistent style across the module.
//
// Typical use inside a method:
//
//   static const Signature kSig{"EngineCore.submit_write()", {"request_json"}, 1};
//   std::string request_json;
//   if (!parse_args(kSig, args, nargs, kwnames, request_json)) return nullptr;
//
// Outputs of parameters that were left out keep the value they had, so initialise them with the
// parameter's default.
#pragma once

#include "binding/python/py.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::binding::python {

struct Signature {
  std::string_view function;             // full name as shown in errors: "EngineCore.open()"
  std::vector<std::string_view> params;  // parameter names, in order
  size_t required;                       // the first `required` parameters have no default
};

// Matches positional arguments and keywords to the signature's parameters. `out` receives one
// borrowed object per parameter, or nullptr for a parameter that was left out. Returns false with
// TypeError set on: too many positional arguments, an unknown keyword, a parameter given twice,
// a required parameter missing (checked in that order).
bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out);

// Conversions of one bound argument. Each returns false with an exception set; a wrong type raises
// TypeError "argument '<param>': <reason>". `value` is never null here: parse_args skips
// parameters that were left out.
bool convert_arg(std::string_view param, PyObject* value, std::string& out);  // str only
bool convert_arg(std::string_view param, PyObject* value, bool& out);         // bool only
// int only, and not a bool ("argument '<param>': a 'bool' is not accepted as an 'int'"); a value
// outside the target's range raises the interpreter's OverflowError unchanged.
bool convert_arg(std::string_view param, PyObject* value, int64_t& out);
bool convert_arg(std::string_view param, PyObject* value, uint64_t& out);
bool convert_arg(std::string_view param, PyObject* value, uint32_t& out);
// Any sequence of str, but not a str itself (which would otherwise read as a list of letters).
bool convert_arg(std::string_view param, PyObject* value, std::vector<std::string>& out);
// A file-system path: a str without NUL characters, since the operating system would read it only
// up to the first one. A NUL raises ValueError "argument '<param>': embedded null character".
struct PathArg {
  std::string text;
};
bool convert_arg(std::string_view param, PyObject* value, PathArg& out);
// Any object, borrowed (e.g. the ignored arguments of __exit__).
inline bool convert_arg(std::string_view, PyObject* value, PyObject*& out) {
  out = value;
  return true;
}
// None reads as absent; anything else converts as T.
template <typename T>
bool convert_arg(std::string_view param, PyObject* value, std::optional<T>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  T v{};
  if (!convert_arg(param, value, v)) return false;
  out = std::move(v);
  return true;
}

// Binds and converts in signature order; the first failure raises and returns false.
template <typename... Outs>
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                Outs&... outs) {
  static_assert(sizeof...(Outs) > 0, "methods without parameters use METH_NOARGS");
  PyObject* bound[sizeof...(Outs)] = {};
  if (sig.params.size() != sizeof...(Outs)) {
    PyErr_Format(PyExc_SystemError, "%.200s: signature and outputs disagree",
                 std::string(sig.function).c_str());
    return false;
  }
  if (!bind_args(sig, args, nargs, kwnames, bound)) return false;
  size_t i = 0;
  auto convert_next = [&](auto& out) {
    PyObject* value = bound[i];
    std::string_view param = sig.params[i];
    ++i;
    return value == nullptr || convert_arg(param, value, out);
  };
  return (convert_next(outs) && ...);
}

}  // namespace tarnel::binding::python
