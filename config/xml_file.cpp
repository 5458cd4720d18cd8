#include "config/xml_file.h"
