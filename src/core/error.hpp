// The shared error lives at the bottom of the tree; this name stays for the
// code that already includes it.
#pragma once

#include "error/error.hpp"
