// The engine tests' name for the shared scratch directory (test_support/temp_dir.h).
#pragma once

#include "test_support/temp_dir.h"

namespace tarnel::engine::testing_support {

using ::tarnel::test_support::TempDir;

}  // namespace tarnel::engine::testing_support
