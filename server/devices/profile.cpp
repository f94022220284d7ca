#include "server/devices/profile.h"

// The profile record is declared entirely by its field table, and the
// setup-screen names are a constant table; the profile handlers build on
// both.
