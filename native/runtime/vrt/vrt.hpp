// The package's C++ runtime: include this one header in a deliverable.
#pragma once

#include "core.hpp"
#include "task.hpp"
#include "function.hpp"
