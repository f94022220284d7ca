#include "server/database.h"
