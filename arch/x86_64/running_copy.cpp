// The running copy's extent from the link layout (image/pm.ld): the part is
// linked at 0 and reached relative to the instruction pointer, so the
// addresses of its first byte and of the end of its page tables are those
// of the copy that executes this code.
#include "platform.h"

extern "C" {
[[gnu::visibility("hidden")]] extern const char pm_base[];
[[gnu::visibility("hidden")]] extern const char pm_memory_extent[];
}

memory_span running_copy_extent() {
    return {reinterpret_cast<uint64_t>(pm_base), reinterpret_cast<uint64_t>(pm_memory_extent)};
}
