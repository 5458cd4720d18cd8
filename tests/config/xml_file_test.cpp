#include "config/xml_file.h"

#include <gtest/gtest.h>
