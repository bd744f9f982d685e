// Placeholder entry point; replaced by the module's real initialisation.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_tarneldb", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tarneldb(void) { return PyModuleDef_Init(&def); }
