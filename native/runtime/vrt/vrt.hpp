// The package's C++ runtime: include this one header in a deliverable.
#pragma once

#include "core.hpp"
#include "coroutine.hpp"
#include "function.hpp"
#include "attempt.hpp"
#include "json.hpp"

// Every deliverable spells its names `"x"_n`; the namespace holds that
// literal and nothing else.
using namespace vrt::literals;
