#include "config/config_backup.h"

#include <gtest/gtest.h>
