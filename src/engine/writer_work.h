// What the writer thread runs for each message: resolution and the write transaction for a write
// request, the last-access touch, and the claim and storing of vector projection work.
#pragma once

#include "engine/runtime/runtime.h"

namespace tarnel::engine {

// The subsystems' work behind each writer message, for WriterActor::start.
WriterWork writer_work();

}  // namespace tarnel::engine
