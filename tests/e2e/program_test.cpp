#include "e2e/program_fixture.hpp"
