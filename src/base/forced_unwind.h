#pragma once

// The forced unwind that ends a thread (pthread_exit, cancellation, an exiting interpreter) has no
// exception object: by the C++ ABI, `catch (abi::__forced_unwind&)` binds its reference to null.
// That is the one way to let such an unwind go on, and it is not a fault, but UBSan's null check
// reports it. A function that holds such a catch is marked with this, which turns that one check
// off for that function alone.
#define TARNEL_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
