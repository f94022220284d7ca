#include "server/cli/report.h"

#include <gtest/gtest.h>
