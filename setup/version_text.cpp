// The version text a loader may show (header field version_text_offset
// points at it): the release of the boot image and what it was built for.
#include <stdint.h>

extern "C" [[gnu::used]] const char version_text[] = "Orvik 0.1.0 boot image";
