#include "config/config_backup.h"
