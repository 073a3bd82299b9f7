#pragma once
// Resident memory a program gains per idle tunnel.

#include "platform.hpp"

namespace bridge::bench {

// n tunnels opened and greeted, then held; the program's RSS before and after, per tunnel.
double IdleKiBPerTunnel(World& w, Program& p, int n);

}  // namespace bridge::bench
