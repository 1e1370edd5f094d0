// The link of the protected-mode part around one payload: ld run on
// pm_parts.o with pm.ld, and the linked pm.elf read back.
#include "pm_link.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hex_text.h"
#include "image_builder.h"

extern char** environ;

namespace image {
namespace {

// Runs args[0] with the caller's environment and standard streams and waits for it. A name without
// a slash is looked up in PATH. True only when the program exits with status 0.
bool run_program(const std::vector<std::string>& args, std::string& error) {
    // The pointers refer to the strings in args, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp returns the error number itself, so the message is made from rc and not from
    // errno.
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        error = "cannot run " + args[0] + ": " + std::strerror(rc);
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends; only that case is tried again.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            error = "waiting for " + args[0] + " failed";
            return false;
        }
    // The exit status has a meaning only after a normal exit, so a child killed by a signal is
    // caught first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = args[0] + " failed (link of the protected-mode part)";
        return false;
    }
    return true;
}

}  // namespace

bool link_pm(const build_options& options, const std::string& work, uint64_t copy_distance,
             const payload::kernel_payload& p, pm_part& out, std::string& error) {
    const std::string elf_path = work + "/pm.elf";
    // The values reach the linker script and pm_parts.o as symbols set by --defsym. "-b binary"
    // changes the format of the inputs that follow it, so pm_parts.o must stay before it to be
    // read as an object file.
    std::vector<std::string> args = {
        options.ld, "-m", "elf_x86_64", "-pie", "--no-dynamic-linker", "-z", "noexecstack", "-z", "norelro",
        "--no-warn-rwx-segments", "--build-id=none", "-T", options.parts_dir + "/pm.ld", "-o", elf_path,
        "--defsym", "image_copy_distance=" + hex(copy_distance),
        "--defsym", "image_payload_bytes=" + hex(p.gzip.size()),
        "--defsym", "image_unpacked_size=" + hex(p.unpacked_size),
        "--defsym", "image_run_extent=" + hex(p.run_extent),
        options.parts_dir + "/pm_parts.o",
        // The gzip member as a raw input file; pm.ld places it by this name.
        "-b", "binary", work + "/payload.bin"};
    if (!run_program(args, error)) return false;
    auto bytes = elf::read_file(elf_path, error);
    if (!bytes) return false;
    auto f = elf::parse(std::move(*bytes), error);
    if (!f) return false;
    return read_pm_part(*f, out, error);
}

// Addresses in pm.elf serve directly as indexes into out.bytes, which therefore starts at link
// address 0. When it returns false, out may be partly filled.
bool read_pm_part(const elf::file& pm_elf, pm_part& out, std::string& error) {
    out = pm_part{};
    // Counts filesz, not the memory size, so a zero-filled tail of the last segment is not stored.
    uint64_t end = 0;
    for (const auto& s : pm_elf.segments)
        if (s.type == elf::pt_load) end = std::max(end, s.vaddr + s.filesz);
    // The upper bound, 1 GiB, is checked before the allocation below.
    if (end == 0 || end > 0x40000000) {
        error = "pm.elf has no loadable contents, or too many";
        return false;
    }
    // Gaps between segments stay zero: 0x100 bytes at 0 and 0x80 bytes at 0x200 give 0x280 bytes,
    // with zeros from 0x100 to 0x1ff.
    out.bytes.assign(end, 0);
    for (const auto& s : pm_elf.segments) {
        if (s.type != elf::pt_load || s.filesz == 0) continue;
        if (s.offset + s.filesz > pm_elf.bytes.size()) {
            error = "pm.elf: a segment lies outside the file";
            return false;
        }
        std::copy_n(pm_elf.bytes.begin() + s.offset, s.filesz, out.bytes.begin() + s.vaddr);
    }
    struct wanted {
        const char* name;
        uint64_t* value;
    } symbols[] = {
        {"image_payload", &out.payload_offset},     {"image_payload_end", &out.payload_end},
        {"long_mode_entry_64", &out.entry64},       {"pe_image_entry", &out.pe_entry},
        {"image_self_copy", &out.self_copy},        {"handover_entry_64", &out.handover_entry},
        {"zero_area_start", &out.zero_area_start},  {"zero_area_end", &out.zero_area_end},
        {"decompressor_stack_top", &out.stack_top}, {"pm_memory_extent", &out.pm_memory_extent},
        {"handoff_tables_start", &out.handoff_tables},
    };
    // Every symbol in the list is required, so a linker script that drops or renames one stops the
    // build here instead of leaving a 0 in the headers.
    for (auto& w : symbols) {
        const elf::symbol* s = pm_elf.find_symbol(w.name);
        if (!s) {
            error = std::string("pm.elf lacks the symbol ") + w.name;
            return false;
        }
        *w.value = s->value;
    }
    return true;
}

}  // namespace image
