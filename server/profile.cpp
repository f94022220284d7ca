#include "server/profile.h"
