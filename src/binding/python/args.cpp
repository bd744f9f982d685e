#include "binding/python/args.h"

#include <climits>

namespace tarnel::binding::python {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's own way of listing parameters.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

bool type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// "argument '<param>': <reason>".
std::string argument_message(std::string_view param, std::string_view reason) {
  std::string message = "argument '";
  message += param;
  message += "': ";
  message += reason;
  return message;
}

// TypeError "argument '<param>': <reason>".
bool argument_error(std::string_view param, std::string_view reason) {
  return type_error(argument_message(param, reason));
}

// The reason for a value of the wrong class: "'int' object is not an instance of 'str'", or for
// None "'None' is not an instance of 'str'".
bool wrong_type(std::string_view param, PyObject* value, std::string_view expected) {
  std::string reason;
  if (value == Py_None) {
    reason = "'None' is not an instance of '";
  } else {
    reason = "'";
    reason += _PyType_Name(Py_TYPE(value));
    reason += "' object is not an instance of '";
  }
  reason += expected;
  reason += '\'';
  return argument_error(param, reason);
}

// Whether `value` may stand for an integer parameter; raises TypeError naming the parameter when
// not. A bool is an int to the interpreter (and to type checkers), but a `True` given for a count
// or a timestamp is nearly always a flag passed in the wrong place: read as 1 it would, for
// example, turn a dry run into a real deletion. So every integer parameter refuses it here.
bool check_int(std::string_view param, PyObject* value) {
  if (PyBool_Check(value)) return argument_error(param, "a 'bool' is not accepted as an 'int'");
  if (!PyLong_Check(value)) return wrong_type(param, value, "int");
  return true;
}

}  // namespace

bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out) {
  const size_t count = sig.params.size();
  const std::string fn(sig.function);
  for (PyObject*& slot : out) slot = nullptr;

  if (static_cast<size_t>(nargs) > count) {
    const char* verb = nargs == 1 ? "was" : "were";
    std::string message = fn + " takes ";
    if (sig.required == count) {
      message += std::to_string(count);
    } else {
      message += "from " + std::to_string(sig.required) + " to " + std::to_string(count);
    }
    message += " positional arguments but " + std::to_string(nargs) + " " + verb + " given";
    return type_error(message);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    Py_ssize_t len = 0;
    const char* key = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, k), &len);
    if (key == nullptr) return false;
    const std::string_view name(key, static_cast<size_t>(len));
    size_t index = 0;
    while (index < count && sig.params[index] != name) ++index;
    if (index == count) {
      return type_error(fn + " got an unexpected keyword argument '" + std::string(name) + "'");
    }
    if (out[index] != nullptr) {
      return type_error(fn + " got multiple values for argument '" + std::string(name) + "'");
    }
    out[index] = args[nargs + k];
  }

  std::vector<std::string_view> missing;
  for (size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.params[i]);
  }
  if (!missing.empty()) {
    return type_error(fn + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": " +
                      quoted_list(missing));
  }
  return true;
}

bool convert_arg(std::string_view param, PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) return wrong_type(param, value, "str");
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &len);  // fails only on lone surrogates
  if (text == nullptr) return false;
  out.assign(text, static_cast<size_t>(len));
  return true;
}

bool convert_arg(std::string_view param, PyObject* value, PathArg& out) {
  std::string text;
  if (!convert_arg(param, value, text)) return false;
  if (text.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, argument_message(param, "embedded null character").c_str());
    return false;
  }
  out.text = std::move(text);
  return true;
}

bool convert_arg(std::string_view param, PyObject* value, bool& out) {
  if (!PyBool_Check(value)) return wrong_type(param, value, "bool");
  out = value == Py_True;
  return true;
}

bool convert_arg(std::string_view param, PyObject* value, int64_t& out) {
  if (!check_int(param, value)) return false;
  long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_arg(std::string_view param, PyObject* value, uint64_t& out) {
  if (!check_int(param, value)) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(value);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_arg(std::string_view param, PyObject* value, uint32_t& out) {
  uint64_t wide = 0;
  if (!convert_arg(param, value, wide)) return false;
  if (wide > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    return false;
  }
  out = static_cast<uint32_t>(wide);
  return true;
}

bool convert_arg(std::string_view param, PyObject* value, std::vector<std::string>& out) {
  if (PyUnicode_Check(value)) {
    return argument_error(param, "a 'str' is not accepted as a sequence of 'str'");
  }
  if (!PySequence_Check(value)) return wrong_type(param, value, "Sequence");
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    std::string text;
    if (!convert_arg(param, item.get(), text)) return false;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return true;
}

}  // namespace tarnel::binding::python
