// The backend table: the VGA, VESA and BIOS backends, in the order every
// walk over it follows.
#include "backends.h"

video_backend_record video_backend_table[video_backend_count] = {
    // The VGA row's name and list come from its probe.
    {"VGA", fixed_mode_apply, fixed_modes_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vbe_mode_apply, vbe_text_modes_probe, nullptr, 0, 0, vesa_mode_id_base, 0x0200},
    // Probed only when the user asks for a scan.
    {"BIOS", bios_entry_apply, bios_text_modes_scan, nullptr, 0, 1, bios_mode_id_base, 0x0080},
};
