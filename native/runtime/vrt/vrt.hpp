// The package's C++ runtime: include this one header in a deliverable.
#pragma once

#include "core.hpp"
#include "coroutine.hpp"
#include "function.hpp"
#include "attempt.hpp"
#include "json.hpp"
