#pragma once
// Everything of Go's forms at once, for code that uses several of them. Prefer the header
// of the part you use: format.hpp (Sprintf, Quote), duration.hpp, parse.hpp, go_time.hpp.

#include "util/duration.hpp"
#include "util/format.hpp"
#include "util/go_time.hpp"
#include "util/parse.hpp"
