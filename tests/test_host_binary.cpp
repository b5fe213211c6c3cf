#include "tests/sim_fixture.h"
