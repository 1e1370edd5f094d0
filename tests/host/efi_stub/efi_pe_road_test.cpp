// The PE road against the fake firmware and a fake volume: the load options
// as UTF-8, the block built from the loaded image with its failures, the
// "efi=" option, the "initrd=" scan and names, and the file loader's reads
// and failures with what each leaves closed and freed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "fake_volume.h"
#include "pe_road.h"
#include "uefi_file.h"

namespace {

// Reads up to the first zero byte, so a text without its terminator would run on into the arena's
// 0xa5 fill and fail the comparison.
std::string bytes_at(uint64_t address) { return std::string(reinterpret_cast<const char*>(address)); }

// An arena of host memory plays the machine's free memory. The page hook does more than refuse: it
// updates the memory map on a grant, so later allocations in a test see what earlier ones took.
// Tables whose rows load files or build a block call fresh() for each row, since grants, settings
// and records would otherwise carry over.
class pe_road_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake_arena_map());
        fresh();
    }
    // A fresh firmware and volume over the whole arena, as at the start.
    void fresh() {
        fake_volume_reset();
        refuse = nullptr;
        // The nonzero fill exposes memory that the code fails to clear or terminate.
        std::memset(reinterpret_cast<void*>(fake_arena_base), 0xa5, fake_arena_bytes);
        fake_firmware.map = {{EfiConventionalMemory, fake_arena_base, fake_arena_bytes / 4096}};
        // The refusal is decided before carve runs, so a denied request leaves the map as it was.
        // A request that lies in no free range is refused as well.
        fake_firmware.pages_refuse = [this](uint64_t address, uint64_t pages) {
            if (refuse && refuse(address, pages)) return true;
            return !carve(address, pages);
        };
        read_chunk_bytes = read_chunk_default;
    }
    void TearDown() override {
        fake_arena_unmap();
        // The cap is a variable of the code under test that efi_option_apply changes, so it is put
        // back for whichever test runs next.
        read_chunk_bytes = read_chunk_default;
    }
    // A granted allocation leaves the free memory of the map, as in firmware.
    static bool carve(uint64_t address, uint64_t pages) {
        auto& map = fake_firmware.map;
        for (size_t i = 0; i < map.size(); ++i) {
            const fake_descriptor d = map[i];
            const uint64_t end = d.start + d.pages * 4096, taken_end = address + pages * 4096;
            // The request must lie wholly within one free descriptor; one that spans two
            // neighbours is not granted.
            if (d.type != EfiConventionalMemory || address < d.start || taken_end > end) continue;
            std::vector<fake_descriptor> parts;
            // The range splits into up to three parts: free head, taken middle, free tail. Taking
            // 4 pages at the arena's start leaves a loader entry of 4 pages and a free entry from
            // base + 0x4000. An empty head or tail is left out, so the split adds no free entry of
            // zero pages.
            if (address > d.start) parts.push_back({EfiConventionalMemory, d.start, (address - d.start) / 4096});
            parts.push_back({EfiLoaderData, address, pages});
            if (end > taken_end) parts.push_back({EfiConventionalMemory, taken_end, (end - taken_end) / 4096});
            map.erase(map.begin() + long(i));
            // The parts go in where the range was. That keeps the map's order, on which the low
            // allocator's first fit depends.
            map.insert(map.begin() + long(i), parts.begin(), parts.end());
            return true;
        }
        return false;
    }
    static void put_file(const std::u16string& name, const std::string& bytes) {
        fake_volume.files[name].bytes = bytes;
    }
    static std::string pattern(size_t n, unsigned seed) {
        std::string s(n, 0);
        // 131 is odd, so the low byte runs through 256 values before it repeats, and i >> 9 shifts
        // that run by one after 512 bytes. The seed sets files apart: seeds 1 and 2 differ by 17
        // at equal offsets.
        for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 17 + (i >> 9)) & 0xff);
        return s;
    }
    EFI_STATUS load(const char* cmdline, uint64_t limit = 0x7fffffff) {
        return load_cmdline_files(&fake_volume.loaded_image, cmdline, "initrd=", limit, &area, &total);
    }
    std::function<bool(uint64_t, uint64_t)> refuse;
    // Not zero at the start, so a 0 read after a load was written by the loader.
    uint64_t area = 0x1234, total = 0x5678;
};

// --- load_options_to_utf8 ---------------------------------------------------------

TEST_F(pe_road_test, LoadOptionsBecomeTheFirstLineInUtf8) {
    struct {
        const char* name;
        std::u16string units;
        int32_t size_bytes;  // LoadOptionsSize; -1: the units and a zero unit
        std::string text;
        // The count goes unit by unit as if no pair were joined: 1 byte below 0x80, 2 below 0x800,
        // otherwise 3, and 1 for the final zero. The surrogate pair counts 3 + 3 + 1 = 7 though
        // its text has 4 bytes; the row of two- and three-byte forms gives 1 + 2 + 3 + 1 = 7, an
        // exact fit.
        int32_t reserved;
    } cases[] = {
        {"no options", u"", 0, "", 1},
        {"odd size takes whole units", u"abcd", 7, "abc", 4},
        {"a line feed ends the text", u"quiet\ninitrd=a", -1, "quiet", 6},
        {"a zero unit ends the text", std::u16string(u"ab\0cd", 5), 10, "ab", 3},
        {"two- and three-byte forms", u"a\u00e9\u20ac", -1, "a\xc3\xa9\xe2\x82\xac", 7},
        {"a surrogate pair", u"\xd83d\xde00", -1, "\xf0\x9f\x98\x80", 7},
        {"a high surrogate before a letter", u"\xd800" u"A", -1, "\xef\xbf\xbd" "A", 5},
        {"a low surrogate alone", u"\xdc00", -1, "\xef\xbf\xbd", 4},
        {"a high surrogate last before the zero unit", u"a\xd800", -1, "a\xef\xbf\xbd", 5},
        {"a pair cut by the size", u"\xd83d\xde00", 2, "\xef\xbf\xbd", 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_options(c.units);
        // Must follow fake_options, which sets the size for the whole text. 7 bytes hold three
        // whole units, so "abcd" ends after the c.
        if (c.size_bytes >= 0) fake_volume.loaded_image.LoadOptionsSize = uint32_t(c.size_bytes);
        int32_t reserved = -7;
        const uint64_t text = load_options_to_utf8(&fake_volume.loaded_image, &reserved);
        ASSERT_NE(text, 0u);
        EXPECT_EQ(text % 4096, 0u) << "pages of its own";
        EXPECT_EQ(bytes_at(text), c.text);
        EXPECT_EQ(reserved, c.reserved);
    }
}

TEST_F(pe_road_test, AbsentLoadOptionsGiveAnEmptyText) {
    // A null pointer must count as no options even with a size of 40; the size alone must not lead
    // to a read at address 0.
    fake_volume.loaded_image.LoadOptions = 0;
    fake_volume.loaded_image.LoadOptionsSize = 40;
    int32_t reserved = 0;
    const uint64_t text = load_options_to_utf8(&fake_volume.loaded_image, &reserved);
    ASSERT_NE(text, 0u);
    EXPECT_EQ(bytes_at(text), "");
    EXPECT_EQ(reserved, 1);
}

TEST_F(pe_road_test, NoPagesForTheTextGiveZeroAndLeaveTheCount) {
    fake_options(u"quiet");
    refuse = [](uint64_t, uint64_t) { return true; };
    int32_t reserved = -7;
    EXPECT_EQ(load_options_to_utf8(&fake_volume.loaded_image, &reserved), 0u);
    EXPECT_EQ(reserved, -7);
}

// --- efi_option_apply -----------------------------------------------------------

TEST_F(pe_road_test, EfiOptionLiftsTheReadCapOnlyForANochunkItemOfItsFirstList) {
    // An item counts when it stands directly after "efi=" or directly after a comma, and it is
    // compared as a prefix, so "nochunkier" lifts the cap too. A space neither ends the list nor
    // starts an item: "quiet,nochunk" matches through its comma, ", nochunk" does not.
    struct {
        const char* cmdline;
        bool lifted;
    } cases[] = {
        {"efi=nochunk", true},
        {"quiet efi=debug,nochunk", true},
        {"efi=nochunkier", true},
        {"xefi=nochunk", true},                    // a plain substring search
        {"efi=debug quiet,nochunk", true},         // the list runs to the end of the text
        {"efi=debug nochunk", false},
        {"efi=debug, nochunk", false},
        {"efi=debug efi=nochunk", false},          // only the first "efi=" is read
        {"efi=", false},
        {"nochunk", false},
        {"", false},
    };
    for (auto& c : cases) {
        // A cap lifted by one row would stay lifted for the next.
        read_chunk_bytes = read_chunk_default;
        EXPECT_EQ(efi_option_apply(c.cmdline), EFI_SUCCESS);
        EXPECT_EQ(read_chunk_bytes, c.lifted ? ~0ull : read_chunk_default) << "\"" << c.cmdline << "\"";
    }
}

// --- the option scan and its names ---------------------------------------------------

TEST_F(pe_road_test, NamesAreOpenedRelativeToTheRootWithBackslashes) {
    // Longer than the 255 units taken from a name; the other 45 are dropped and the load goes on
    // with the shortened name.
    const std::u16string long_name(300, u'n');
    struct {
        const char* name;
        std::string cmdline;
        // The names handed to Open, in order. Leading slashes and backslashes are stripped, and
        // slashes further in become backslashes.
        std::vector<std::u16string> opened;
    } cases[] = {
        {"leading slash", "initrd=/boot/x.img", {u"boot\\x.img"}},
        {"two slashes", "initrd=//boot/x.img", {u"boot\\x.img"}},
        {"backslashes", "initrd=\\boot\\x.img", {u"boot\\x.img"}},
        {"mixed", "initrd=\\/\\boot/x.img quiet", {u"boot\\x.img"}},
        {"inside a longer word", "xinitrd=a", {u"a"}},
        {"an empty name", "initrd= initrd=a", {u"", u"a"}},
        {"ends at a line feed", "initrd=a\nb", {u"a"}},
        {"the same file twice", "initrd=a initrd=a", {u"a", u"a"}},
        {"255 units of a longer name", "initrd=" + std::string(300, 'n'), {long_name.substr(0, 255)}},
        {"UTF-8 decoded", "initrd=\xc3\xa9t\xc3\xa9.img", {u"\u00e9t\u00e9.img"}},
        {"four bytes become a pair", "initrd=\xf0\x9f\x98\x80", {u"\xd83d\xde00"}},
        {"a stray byte is U+FFFD", "initrd=a\xff" "b", {u"a\xfffd" u"b"}},
        {"a byte above F4 starts no form", "initrd=\xff\x98\x80", {u"\xfffd\xfffd\xfffd"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // The expected names exist with one byte, so total counts the opens: a file named twice
        // adds 2. A name decoded differently would be missing and fail the load.
        for (auto& n : c.opened) put_file(n, "x");
        EXPECT_EQ(load(c.cmdline.c_str()), EFI_SUCCESS);
        EXPECT_EQ(fake_volume.opened, c.opened);
        EXPECT_EQ(total, c.opened.size());
    }
}

TEST_F(pe_road_test, WithoutAnInitrdOptionNothingIsOpened) {
    // The search needs the whole "initrd=": a word without the equals sign, or with a letter
    // before it, does not match.
    for (const char* cmdline : {"", "quiet initrd", "initrdx=a"}) {
        fresh();
        // Having no files is a success with both outputs set to 0, and the volume is not even
        // looked up.
        EXPECT_EQ(load(cmdline), EFI_SUCCESS);
        EXPECT_EQ(area, 0u);
        EXPECT_EQ(total, 0u);
        EXPECT_EQ(fake_volume.file_system_lookups, 0u) << cmdline;
        EXPECT_TRUE(fake_firmware.pool_sizes.empty());
    }
}

// --- load_cmdline_files ----------------------------------------------------------------

TEST_F(pe_road_test, TwoFilesLieBackToBackInOneAreaBelowTheLimit) {
    // Neither length is a multiple of a page, so padding between the files would show: b must
    // start at area + 5000, and total is 75001.
    const std::string a = pattern(5000, 1), b = pattern(70001, 2);
    put_file(u"boot\\a.img", a);
    put_file(u"b.img", b);
    ASSERT_EQ(load("quiet initrd=/boot/a.img initrd=\\\\b.img"), EFI_SUCCESS);
    EXPECT_EQ(total, a.size() + b.size());
    EXPECT_EQ(area % 4096, 0u);
    EXPECT_LE(area + total, 0x7fffffffu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area), total), a + b);
    EXPECT_EQ(fake_files_open(), 0u);
    EXPECT_EQ(fake_volume.closed, (std::vector<std::u16string>{u"boot\\a.img", u"b.img"}));
    EXPECT_TRUE(fake_firmware.live_pools.empty()) << "the handle list and the info buffers are freed";
    EXPECT_EQ(fake_volume.volumes_opened, 1u);
}

TEST_F(pe_road_test, EmptyFilesOnlyGiveNoAreaAndAreClosed) {
    put_file(u"a", "");
    put_file(u"b", "");
    ASSERT_EQ(load("initrd=a initrd=b"), EFI_SUCCESS);
    // The files were opened and sized, but their sum is 0, so no pages are requested and there is
    // no address to report.
    EXPECT_EQ(area, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(fake_volume.closed.size(), 2u);
    EXPECT_EQ(fake_files_open(), 0u);
    EXPECT_TRUE(fake_firmware.page_requests.empty());
    EXPECT_TRUE(fake_firmware.live_pools.empty());
}

TEST_F(pe_road_test, ReadsComeInChunksOfOneMibUnlessNochunk) {
    // 0x280003 bytes make two full chunks of 0x100000 and a rest of 0x80003. With the cap lifted
    // the same file comes in one read.
    const std::string big = pattern(0x280000 + 3, 5);
    struct {
        const char* cmdline;
        std::vector<uint64_t> asked;
    } cases[] = {
        {"initrd=big", {0x100000, 0x100000, 0x80003}},
        {"initrd=big efi=nochunk", {0x280003}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        fresh();
        put_file(u"big", big);
        read_chunk_bytes = read_chunk_default;
        efi_option_apply(c.cmdline);
        ASSERT_EQ(load(c.cmdline), EFI_SUCCESS);
        std::vector<uint64_t> asked;
        for (auto& r : fake_volume.reads) asked.push_back(r.second);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(area), total), big);
    }
}

TEST_F(pe_road_test, TheInfoBufferGrowsWhileTheFirmwareAsksForMore) {
    put_file(u"a", "abc");
    // The info buffer is refused as too small for two rounds; an empty live_pools at the end means
    // the outgrown buffers were freed too.
    fake_volume.files[u"a"].too_small_rounds = 2;
    ASSERT_EQ(load("initrd=a"), EFI_SUCCESS);
    EXPECT_EQ(total, 3u);
    EXPECT_TRUE(fake_firmware.live_pools.empty());
}

// Each failing step: its messages, the files it leaves closed, what it
// frees, its status; the outputs read 0 after every failure.
TEST_F(pe_road_test, EveryFailureClosesWhatItOpenedAndFreesWhatItTook) {
    struct row {
        const char* name;
        // Runs after the two files have been put in place, so it can change or erase them.
        std::function<void()> arrange;
        std::string printed;
        EFI_STATUS status;
        unsigned opened_files;  // files Open gave a handle for; all must be closed again
        // True for the rows that fail while reading, since the area is taken after the files have
        // been opened and sized.
        bool area_freed;
    };
    // The pool rows pick out one allocation by its size: two named_file entries for the handle
    // list, and for the info the fixed part plus 4 bytes, a one-letter name and its zero unit.
    // Both infos have that size, so the refusal strikes at a, with one file open. A size query
    // expects the answer "too small"; success gives no size to work with and becomes
    // EFI_PROTOCOL_ERROR. A file recorded as 20 bytes that holds 10 runs dry and gives
    // EFI_END_OF_FILE.
    const row rows[] = {
        {"handle list", [] { fake_firmware.pool_refuses = [](uint64_t s) { return s == 2 * sizeof(named_file); }; },
         "EFI stub: ERROR: Failed to alloc mem for file handle list\r\n", EFI_OUT_OF_RESOURCES, 0, false},
        {"no file system", [] { fake_volume.file_system_answer = EFI_UNSUPPORTED; },
         "Failed to handle fs_proto\r\n", EFI_UNSUPPORTED, 0, false},
        {"volume", [] { fake_volume.open_volume_answer = EFI_LOAD_ERROR; }, "Failed to open volume\r\n",
         EFI_LOAD_ERROR, 0, false},
        {"second file missing", [] { fake_volume.files.erase(u"b"); }, "Failed to open file: b\r\n", EFI_NOT_FOUND,
         1, false},
        {"size query", [] { fake_volume.files[u"b"].size_query_answer = EFI_LOAD_ERROR; },
         "Failed to get file info size\r\n", EFI_LOAD_ERROR, 2, false},
        {"size query answers success", [] { fake_volume.files[u"b"].size_query_answer = EFI_SUCCESS; },
         "Failed to get file info size\r\n", EFI_PROTOCOL_ERROR, 2, false},
        {"info buffer", [] { fake_firmware.pool_refuses = [](uint64_t s) { return s == sizeof(EFI_FILE_INFO) + 4; }; },
         "Failed to alloc mem for file info\r\n", EFI_OUT_OF_RESOURCES, 1, false},
        {"info", [] { fake_volume.files[u"b"].info_answer = EFI_LOAD_ERROR; }, "Failed to get initrd info\r\n",
         EFI_LOAD_ERROR, 2, false},
        {"area", [] { fake_firmware.map = {}; }, "EFI stub: ERROR: Failed to alloc highmem for files\r\n",
         EFI_NOT_FOUND, 2, false},
        {"read", [] { fake_volume.files[u"b"].read_answer = EFI_LOAD_ERROR; },
         "EFI stub: ERROR: Failed to read file\r\n", EFI_LOAD_ERROR, 2, true},
        {"file shorter than recorded", [] { fake_volume.files[u"b"].recorded_size = 20; },
         "EFI stub: ERROR: Failed to read file\r\n", EFI_END_OF_FILE, 2, true},
        {"a Read that claims more than asked", [] { fake_volume.files[u"a"].claimed_extra = 1; },
         "EFI stub: ERROR: Failed to read file\r\n", EFI_PROTOCOL_ERROR, 2, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        put_file(u"a", pattern(3000, 1));
        put_file(u"b", pattern(10, 2));  // b's info: 0x50 + 2 * 2 bytes
        r.arrange();
        area = total = 0x99;
        EXPECT_EQ(load("initrd=a initrd=b"), r.status);
        EXPECT_EQ(fake_firmware.console_text, r.printed);
        EXPECT_EQ(area, 0u);
        EXPECT_EQ(total, 0u);
        unsigned handles = 0;
        // The root has a handle too, but opened_files counts files, so it is left out.
        for (auto& f : fake_volume.handles) handles += f.name != u"<root>";
        EXPECT_EQ(handles, r.opened_files);
        EXPECT_EQ(fake_files_open(), 0u);
        EXPECT_EQ(fake_volume.closed.size(), r.opened_files) << "each open file closed once";
        EXPECT_TRUE(fake_firmware.live_pools.empty());
        EXPECT_EQ(fake_firmware.freed_pages.size(), r.area_freed ? 1u : 0u);
        // 3000 + 10 bytes, or 3000 + 20 as recorded, fit in one page.
        if (r.area_freed) EXPECT_EQ(fake_firmware.freed_pages[0].second, 1u);
    }
}

// --- build_boot_block ------------------------------------------------------------------

boot_parameter_block* build() { return build_boot_block(&fake_firmware.context); }

TEST_F(pe_road_test, TheBlockHoldsTheImageHeaderTheCommandLineAndTheFiles) {
    fake_options(u"quiet initrd=a initrd=b");
    put_file(u"a", pattern(100, 1));
    put_file(u"b", pattern(200, 2));
    boot_parameter_block* block = build();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(current_context, &fake_firmware.context);
    EXPECT_EQ(reinterpret_cast<uint64_t>(block) % 4096, 0u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    const uint8_t* image = fake_volume.image_bytes.data();
    // Zero but for the copy of 0x200-0x3ff and the fields written: the
    // arena held 0xa5 before.
    std::vector<uint8_t> want(0x4000, 0);
    // The copy comes first and the fields are laid over it, because several of them, such as 0x210
    // and 0x218, lie inside the copied range.
    std::memcpy(&want[0x200], image + 0x200, 0x200);
    // Writes the low n bytes of v, relying on a little-endian host.
    auto put = [&](size_t at, uint64_t v, size_t n) { std::memcpy(&want[at], &v, n); };
    // Both addresses are read back through the helpers and then expected as split halves, low and
    // high: the files at 0x218 and 0x0c0, the command line at 0x228 and 0x0c8.
    const uint64_t cmdline = cmdline_address(*block), files = initrd_address(*block);
    put(0x0c0, files >> 32, 4);
    put(0x0c4, 0, 4);
    put(0x0c8, cmdline >> 32, 4);
    put(0x1f2, 1, 2);
    put(0x1fa, 0xffff, 2);
    put(0x1fe, 0xaa55, 2);
    put(0x210, 0x21, 1);
    put(0x218, uint32_t(files), 4);
    put(0x21c, 300, 4);
    put(0x228, uint32_t(cmdline), 4);
    // An assertion rather than an expectation, so the loop stops at the first byte that differs.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bytes[i], want[i]) << "block byte " << std::hex << i;
    EXPECT_EQ(block->header_copy.entry32_address, 0x100000u) << "the entry code writes it";
    EXPECT_EQ(bytes_at(cmdline), "quiet initrd=a initrd=b");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(files), 300),
              fake_volume.files[u"a"].bytes + fake_volume.files[u"b"].bytes);
    // The block refers to the command line and the files by address, so they must stay allocated
    // after a successful build.
    EXPECT_TRUE(fake_firmware.freed_pages.empty());
}

TEST_F(pe_road_test, WithoutOptionsTheCommandLineIsAnEmptyTextOfItsOwn) {
    boot_parameter_block* block = build();
    ASSERT_NE(block, nullptr);
    // Without options there is still a text, a lone zero byte outside the block, so a reader can
    // follow the address without testing it for 0.
    const uint64_t cmdline = cmdline_address(*block);
    EXPECT_NE(cmdline, 0u);
    EXPECT_NE(cmdline, reinterpret_cast<uint64_t>(block));
    EXPECT_EQ(bytes_at(cmdline), "");
    EXPECT_EQ(initrd_address(*block), 0u);
    EXPECT_EQ(initrd_size(*block), 0u);
}

TEST_F(pe_road_test, BlockAndCommandLineStayBelow4GibWhenTheMapListsHigherMemoryFirst) {
    // Placed in front, this range would be the first fit for a search without a limit; the block
    // must pass over it and land at the arena's start.
    fake_firmware.map.insert(fake_firmware.map.begin(), {EfiConventionalMemory, 0x100000000ull, 0x100});
    fake_options(u"quiet");
    boot_parameter_block* block = build();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(block), fake_arena_base);
    EXPECT_LT(cmdline_address(*block), 0x100000000ull);
    EXPECT_EQ(bytes_at(cmdline_address(*block)), "quiet");
}

TEST_F(pe_road_test, FilesThatDoNotFitBelowTheCeilingAreTriedOnceMoreWithoutOne) {
    // Of the 0x6000 bytes below the ceiling 0x1000 are left, too few for the file's 0x3000, while
    // the arena above has room. The builder takes the ceiling from offset 0x22c of the loaded
    // image.
    uint32_t ceiling = uint32_t(fake_arena_base + 0x6000);  // block and command line take 0x5000
    std::memcpy(&fake_volume.image_bytes[0x22c], &ceiling, 4);
    fake_options(u"initrd=a");
    put_file(u"a", pattern(0x3000, 3));
    boot_parameter_block* block = build();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(fake_firmware.console_text,
              "EFI stub: ERROR: Failed to alloc highmem for files\r\nTrying to load files to higher address\r\n");
    EXPECT_GT(initrd_address(*block) + 0x3000, ceiling);
    EXPECT_EQ(initrd_size(*block), 0x3000u);
}

TEST_F(pe_road_test, EveryFailureOfTheBlockReleasesWhatItTook) {
    const std::string missing = "Failed to open file: missing\r\n";
    struct row {
        const char* name;
        std::function<void()> arrange;
        std::string printed;
        unsigned freed;  // page ranges freed: the command line, then the block area
    };
    // The command line row grants the arena's base alone: the block lands there, the next request
    // is refused, and one range is freed. A missing file fails the first try; a second follows
    // when the image has above_4g_ok_flag, so clearing the flag leaves a single message.
    const row rows[] = {
        {"signature", [] { fake_firmware.system_table.Hdr.Signature ^= 1; }, "", 0},
        {"loaded image", [] { fake_volume.loaded_image_answer = EFI_UNSUPPORTED; },
         "Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", 0},
        {"block area", [] { fake_firmware.map = {}; }, "Failed to alloc lowmem for boot params\r\n", 0},
        {"command line", [this] { refuse = [](uint64_t a, uint64_t) { return a != fake_arena_base; }; }, "", 1},
        {"a missing file, twice", [] { fake_options(u"initrd=missing"); },
         missing + "Trying to load files to higher address\r\n" + missing, 2},
        {"a missing file without above_4g_ok_flag",
         [] {
             fake_options(u"initrd=missing");
             fake_volume.image_bytes[0x236] &= uint8_t(~above_4g_ok_flag);
         },
         missing, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        // Must come after fresh(), which would undo the refusal or the emptied map.
        r.arrange();
        EXPECT_EQ(build(), nullptr);
        EXPECT_EQ(fake_firmware.console_text, r.printed);
        ASSERT_EQ(fake_firmware.freed_pages.size(), r.freed);
        // Release runs backwards: the command line was allocated after the block and goes first,
        // then the block's 4 pages.
        if (r.freed == 2) {
            EXPECT_EQ(fake_firmware.freed_pages[0].second, 1u) << "the command line's page";
            EXPECT_EQ(fake_firmware.freed_pages[1], std::make_pair(uint64_t(fake_arena_base), uint64_t(4)));
        }
        if (r.freed == 1)
            EXPECT_EQ(fake_firmware.freed_pages[0], std::make_pair(uint64_t(fake_arena_base), uint64_t(4)));
        EXPECT_TRUE(fake_firmware.live_pools.empty());
        EXPECT_EQ(fake_files_open(), 0u);
    }
}

}  // namespace
