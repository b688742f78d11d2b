#include "platform/elevation.h"

#include <unistd.h>

bool platform_is_elevated(void) { return geteuid() == 0; }
