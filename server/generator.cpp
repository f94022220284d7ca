#include "server/generator.h"
