#include "server/session.h"
