// orvik-mkimage: wraps a kernel ELF file into a boot image.
#include <cstdio>
#include <cstring>
#include <string>

#include "image_builder.h"

namespace {

// A printf format: its one %s takes the parts folder, so each print of it must pass exactly one
// string.
const char usage[] =
    "usage: orvik-mkimage --kernel KERNEL.elf --output IMAGE [--parts DIR] [--ld PATH]\n"
    "                     [--keep-temps DIR] [--verbose] [--help]\n"
    "  --parts DIR       folder with pm_parts.o, pm.ld and setup.bin (default: %s)\n"
    "  --ld PATH         the linker to run (default: ld)\n"
    "  --keep-temps DIR  keep the payload, pm.elf and the image in DIR\n"
    "  --verbose         print the derived layout values\n";

}  // namespace

// Exit status is 0 on success or --help, 1 when reading, building or writing fails, and 2 for a
// bad command line.
int main(int argc, char** argv) {
    std::string kernel_path, output_path;
    image::build_options options;
    options.parts_dir = image::default_parts_dir();
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option. Returns false when the option is the last argument, which then
        // ends in the usage text.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--help") {
            std::printf(usage, options.parts_dir.c_str());
            return 0;
        } else if (arg == "--kernel") {
            ok = value(kernel_path);
        } else if (arg == "--output") {
            ok = value(output_path);
        } else if (arg == "--parts") {
            ok = value(options.parts_dir);
        } else if (arg == "--ld") {
            ok = value(options.ld);
        } else if (arg == "--keep-temps") {
            ok = value(options.keep_temps);
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "orvik-mkimage: bad argument %s\n", arg.c_str());
            std::fprintf(stderr, usage, options.parts_dir.c_str());
            return 2;
        }
    }
    // Also catches an option given with an empty string as its value.
    if (kernel_path.empty() || output_path.empty()) {
        std::fprintf(stderr, usage, options.parts_dir.c_str());
        return 2;
    }

    std::string error;
    auto bytes = elf::read_file(kernel_path, error);
    // When the read failed, kernel stays empty and error keeps the message of read_file.
    auto kernel = bytes ? elf::parse(std::move(*bytes), error) : std::nullopt;
    std::vector<uint8_t> out;
    image::build_report r;
    // The order matters: each step runs only if the one before succeeded, so the output path is
    // not touched until a whole image is in out, and error belongs to the step that failed.
    if (!kernel || !image::build_image(*kernel, options, out, r, error) ||
        !image::write_file(output_path, out, error)) {
        std::fprintf(stderr, "orvik-mkimage: %s: %s\n", kernel_path.c_str(), error.c_str());
        return 1;
    }
    if (verbose) {
        // Prints hexadecimal and decimal side by side: 4096 gives "0x1000 (4096)".
        auto line = [](const char* name, unsigned long long v) { std::printf("%-16s %#llx (%llu)\n", name, v, v); };
        line("payload bytes", r.payload_bytes);
        line("unpacked size", r.unpacked_size);
        line("run extent", r.run_extent);
        line("copied length", r.copied_length);
        line("copy distance", r.copy_distance);
        line("margin", r.margin);
        line("load footprint", r.load_footprint);
        line("file size", r.file_size);
    }
    return 0;
}
