// Until the processor validation exists, every processor passes here; the
// 32-bit entry's own long-mode check still stops an unfit one (silently).
#include "setup.h"

int cpu_requirement_report() { return 0; }
