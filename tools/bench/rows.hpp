#pragma once
// The rows of the printed table, each built from the rigs' readings against its anchor.

#include "platform.hpp"

#include <cstdint>
#include <vector>

namespace bridge::bench {

// Every row but the long path's, each program started for it; an --*-only option ends the
// run after its rows.
void MainTable(World& w, std::uint64_t bytes);

// The row at 50 ms round trip between the program and its bridge server, and the sweep of
// round trips written to the plot file when one is asked for. The two programs of these rows
// are returned still running, for the caller to stop after its last check.
std::vector<Program> LongPathRows(World& w, std::uint64_t bytes);

}  // namespace bridge::bench
