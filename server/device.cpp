#include "server/device.h"

// The record is declared entirely by its field table; the listing order and
// the device helpers are defined here when they join.
