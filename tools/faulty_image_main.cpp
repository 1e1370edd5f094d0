// orvik-faulty-image: test machinery. Builds an image around a kernel with
// one deliberate fault, for the boot tests of the refusals: in its payload
// (the decompressor's), or a header that names too few setup sectors (the
// setup's signature check, with one or two of them loaded).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image_builder.h"

namespace {

const char usage[] =
    "usage: orvik-faulty-image --mode wrong-elf-magic|relocation-out-of-range|corrupt-deflate|short-setup\n"
    "                          --kernel KERNEL.elf --output IMAGE [--parts DIR] [--ld PATH]\n"
    "                          [--setup-sectors N]   (short-setup: the sectors the header names, default 2)\n";

// Unpacked data = the kernel file, then its relocation table; the fault is
// put in before compression.
bool faulty_payload(const elf::file& kernel, const std::string& mode, payload::kernel_payload& p,
                    std::string& error) {
    if (!payload::make_kernel_payload(kernel, p, error)) return false;
    if (mode == "short-setup") return true;
    if (mode == "corrupt-deflate") {
        // First deflate block header (after the 10-byte gzip header):
        // final block of the reserved type 3, which no inflater accepts.
        p.gzip[10] = 0x07;
        return true;
    }
    std::vector<uint32_t> table;
    uint32_t counts[3];
    if (!payload::build_relocation_table(kernel, table, counts, error)) return false;
    std::vector<uint8_t> data = kernel.bytes;
    if (mode == "wrong-elf-magic") {
        data[1] = 'X';  // "\x7fXLF"
    } else if (mode == "relocation-out-of-range") {
        // Read first (the table's last word): a 32-bit field at virtual
        // 0xffffffff80000000, 16 MiB below the kernel's first byte.
        table.push_back(0x80000000u);
    } else {
        error = "unknown mode " + mode;
        return false;
    }
    for (uint32_t w : table)
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(w >> (8 * i)));
    const uint64_t good_offset = p.inplace_input_offset;
    p.gzip = payload::gzip_member(data);
    p.unpacked_size = data.size();
    p.inplace_input_offset = std::max(good_offset, payload::inplace_input_offset(p.gzip));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string kernel_path, output_path, mode;
    unsigned long short_setup_sectors = 2;
    image::build_options options;
    options.parts_dir = image::default_parts_dir();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--mode") mode = argv[i + 1];
        else if (arg == "--kernel") kernel_path = argv[i + 1];
        else if (arg == "--output") output_path = argv[i + 1];
        else if (arg == "--parts") options.parts_dir = argv[i + 1];
        else if (arg == "--ld") options.ld = argv[i + 1];
        else if (arg == "--setup-sectors") short_setup_sectors = std::strtoul(argv[i + 1], nullptr, 0);
        else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (argc % 2 == 0 || mode.empty() || kernel_path.empty() || output_path.empty() || short_setup_sectors < 1 ||
        short_setup_sectors > 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::string error;
    auto bytes = elf::read_file(kernel_path, error);
    auto kernel = bytes ? elf::parse(std::move(*bytes), error) : std::nullopt;
    payload::kernel_payload p;
    std::vector<uint8_t> out;
    image::build_report report;
    if (!kernel || !faulty_payload(*kernel, mode, p, error) ||
        !image::build_image_from_payload(p, options, out, report, error)) {
        std::fprintf(stderr, "orvik-faulty-image: %s\n", error.c_str());
        return 1;
    }
    if (mode == "short-setup") {
        // A loader then loads the boot sector and one or two setup
        // sectors: the setup's entry, but not its tail signature.
        out[0x1f1] = uint8_t(short_setup_sectors);
        const uint32_t checksum = image::crc32_register(out.data(), out.size() - 4);
        for (int i = 0; i < 4; ++i) out[out.size() - 4 + i] = uint8_t(checksum >> (8 * i));
    }
    if (!image::write_file(output_path, out, error)) {
        std::fprintf(stderr, "orvik-faulty-image: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
