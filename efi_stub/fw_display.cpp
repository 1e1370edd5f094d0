// The screen record from the Graphics Output protocol, or from UGA Draw.
#include "fw_display.h"

#include "firmware_context.h"
#include "fw_handles.h"
#include "text.h"

namespace {

// A colour mask as a field: the lowest one bit and the run of ones from it
// (one bits above the first zero after the run do not count).
void mask_field(uint32_t mask, uint8_t* bits, uint8_t* shift) {
    unsigned position = 0, width = 0;
    if (mask != 0) {
        position = unsigned(__builtin_ctz(mask));
        while (position + width < 32 && (mask >> (position + width)) & 1) ++width;
    }
    *bits = uint8_t(width);
    *shift = uint8_t(position);
}

void set_colours(console_screen_record* s, uint8_t red_shift, uint8_t blue_shift) {
    s->red_bits = s->green_bits = s->blue_bits = s->spare_bits = 8;
    s->red_shift = red_shift;
    s->green_shift = 8;
    s->blue_shift = blue_shift;
    s->spare_shift = 24;
}

// What pick_gop_handle records of the handle it takes.
struct gop_mode {
    uint32_t width, height, pixel_format, pixels_per_scan_line;
    EFI_PIXEL_BITMASK masks;
    uint64_t frame_buffer_base;
};

}  // namespace

void fill_pixel_layout(console_screen_record* s, uint32_t pixels_per_scan_line, uint32_t red_mask,
                       uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask, uint32_t pixel_format) {
    switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor:
    case PixelBlueGreenRedReserved8BitPerColor:
        s->fb_bits_per_pixel = 32;
        s->fb_line_bytes = uint16_t(pixels_per_scan_line * 4);
        if (pixel_format == PixelRedGreenBlueReserved8BitPerColor) set_colours(s, 0, 16);
        else set_colours(s, 16, 0);
        break;
    case PixelBitMask: {
        mask_field(red_mask, &s->red_bits, &s->red_shift);
        mask_field(green_mask, &s->green_bits, &s->green_shift);
        mask_field(blue_mask, &s->blue_bits, &s->blue_shift);
        mask_field(reserved_mask, &s->spare_bits, &s->spare_shift);
        const uint32_t depth = uint32_t(s->red_bits) + s->green_bits + s->blue_bits + s->spare_bits;
        s->fb_bits_per_pixel = uint16_t(depth);
        s->fb_line_bytes = uint16_t(pixels_per_scan_line * depth / 8);
        break;
    }
    default:  // PixelBltOnly, and formats this code does not know
        s->fb_bits_per_pixel = 4;
        s->fb_line_bytes = uint16_t(s->fb_width / 2);
        s->red_bits = s->red_shift = s->green_bits = s->green_shift = 0;
        s->blue_bits = s->blue_shift = s->spare_bits = s->spare_shift = 0;
        break;
    }
}

// The first usable handle (its protocol found and its current mode
// queried) is taken; a later usable one that drives the console replaces
// it, and the search ends at the first taken handle that drives the
// console. The UGA Draw search follows only when no handle was taken: the
// record of a taken handle is never mixed with a UGA Draw mode.
bool pick_gop_handle(console_screen_record* screen) {
    firmware_context* c = firmware_context_get();
    handle_list list;
    switch (fw_locate_handles(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &list)) {
    case handle_lookup::listed: break;
    case handle_lookup::none: return false;
    default: return true;
    }
    gop_mode chosen{};
    bool taken = false;
    for (uint64_t i = 0; i < list.count; ++i) {
        const EFI_HANDLE handle = list.handles[i];
        uint64_t protocol = 0, console = 0, info_size = 0, info_address = 0;
        if (fw_invoke(c->HandleProtocol, handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol) != EFI_SUCCESS)
            continue;
        const bool drives_console =
            fw_invoke(c->HandleProtocol, handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS;
        auto* gop = reinterpret_cast<const EFI_GRAPHICS_OUTPUT_PROTOCOL*>(protocol);
        auto* mode = reinterpret_cast<const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE*>(gop->Mode);
        if (fw_invoke(gop->QueryMode, protocol, mode->Mode, &info_size, &info_address) != EFI_SUCCESS) continue;
        if (taken && !drives_console) continue;
        auto* info = reinterpret_cast<const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(info_address);
        chosen = {info->HorizontalResolution, info->VerticalResolution, info->PixelFormat,
                  info->PixelsPerScanLine, info->PixelInformation, mode->FrameBufferBase};
        taken = true;
        if (drives_console) break;
    }
    if (taken) {
        screen->fb_page_count = 1;
        screen->display_kind = display_kind_firmware_frame_buffer;
        screen->fb_width = uint16_t(chosen.width);
        screen->fb_height = uint16_t(chosen.height);
        screen->fb_base_low = uint32_t(chosen.frame_buffer_base);
        fill_pixel_layout(screen, chosen.pixels_per_scan_line, chosen.masks.RedMask, chosen.masks.GreenMask,
                          chosen.masks.BlueMask, chosen.masks.ReservedMask, chosen.pixel_format);
        screen->fb_capability_bits |= 1;
        screen->fb_size_bytes = uint32_t(screen->fb_line_bytes) * screen->fb_height;
    }
    fw_invoke(c->FreePool, list.handles);
    return !taken && list.count != 0;
}

// The first usable handle (its protocol found and GetMode answered) is
// taken; a later usable one with PCI I/O replaces it, and the search ends
// at the first taken handle with PCI I/O.
void pick_uga_handle(console_screen_record* screen) {
    firmware_context* c = firmware_context_get();
    handle_list list;
    if (fw_locate_handles(&EFI_UGA_DRAW_PROTOCOL_GUID, &list) != handle_lookup::listed) return;
    uint32_t width = 0, height = 0;
    bool taken = false;
    for (uint64_t i = 0; i < list.count; ++i) {
        const EFI_HANDLE handle = list.handles[i];
        uint64_t protocol = 0, pci_io = 0;
        if (fw_invoke(c->HandleProtocol, handle, &EFI_UGA_DRAW_PROTOCOL_GUID, &protocol) != EFI_SUCCESS) continue;
        // Only the pointer tells: the lookup's status is not consulted.
        fw_invoke(c->HandleProtocol, handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io);
        const bool has_pci_io = pci_io != 0;
        uint32_t w = 0, h = 0, depth = 0, refresh = 0;
        auto* uga = reinterpret_cast<const EFI_UGA_DRAW_PROTOCOL*>(protocol);
        if (fw_invoke(uga->GetMode, protocol, &w, &h, &depth, &refresh) != EFI_SUCCESS) continue;
        if (taken && !has_pci_io) continue;
        width = w;
        height = h;
        taken = true;
        if (has_pci_io) break;
    }
    // The colour depth GetMode reports is not used: the record says 32.
    if (width != 0 || height != 0) {
        screen->display_kind = display_kind_firmware_frame_buffer;
        screen->fb_width = uint16_t(width);
        screen->fb_height = uint16_t(height);
        screen->fb_bits_per_pixel = 32;
        set_colours(screen, 16, 0);
    }
    fw_invoke(c->FreePool, list.handles);
}

void fw_display_fill(boot_parameter_block* block) {
    fill_bytes(&block->screen, 0, sizeof block->screen);
    if (pick_gop_handle(&block->screen)) pick_uga_handle(&block->screen);
}
