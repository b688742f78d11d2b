// Whether the process runs with administrator rights.
#pragma once

// True when the effective user is root.
bool platform_is_elevated(void);
