// The package's C++ runtime: include this one header in a deliverable, and say
// `using namespace vrt::literals;` in the deliverable's own namespace for the
// `"x"_n` names.
#pragma once

#include "attempt.hpp"
#include "class.hpp"
#include "coroutine.hpp"
#include "errors.hpp"
#include "fast_paths.hpp"
#include "function.hpp"
#include "imports.hpp"
#include "init.hpp"
#include "interpreter.hpp"
#include "json.hpp"
#include "module.hpp"
#include "names.hpp"
#include "objects.hpp"
