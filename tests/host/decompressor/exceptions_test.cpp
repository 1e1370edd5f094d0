// The decompressor's interrupt table and its report of a processor
// exception.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decompressor_fixture.h"
#include "exceptions.h"

namespace {

class ExceptionTest : public decompressor_test {
protected:
    void SetUp() override {
        decompressor_test::SetUp();
        std::memset(exception_table, 0, sizeof exception_table);
        exception_reported = false;
    }
};

// Gate n sends vector n to stub n, 16 bytes apart, on the code segment in
// use, as a present ring-0 interrupt gate (interrupts stay off in the
// handler) without a stack switch; the table register holds the whole table.
TEST_F(ExceptionTest, TableSendsEachVectorToItsStub) {
    for (uint16_t selector : {uint16_t(0x10), uint16_t(0x20), uint16_t(0x38)}) {
        SCOPED_TRACE(selector);
        fake_machine.code_selector = selector;
        exception_table_install();
        const uint64_t stubs = reinterpret_cast<uint64_t>(exception_stubs);
        for (unsigned v = 0; v < exception_vector_count; ++v) {
            const interrupt_gate& g = exception_table[v];
            uint64_t handler = uint64_t(g.offset_low) | uint64_t(g.offset_middle) << 16 | uint64_t(g.offset_high) << 32;
            EXPECT_EQ(handler, stubs + 16 * v) << "vector " << v;
            EXPECT_EQ(g.selector, selector);
            EXPECT_EQ(g.type, 0x8e);
            EXPECT_EQ(g.stack_table, 0);
            EXPECT_EQ(g.reserved, 0u);
        }
        EXPECT_EQ(fake_machine.interrupt_table_base, reinterpret_cast<uint64_t>(exception_table));
        EXPECT_EQ(fake_machine.interrupt_table_limit, 32 * 16 - 1);
    }
}

TEST_F(ExceptionTest, ReportNamesVectorErrorCodeAndRip) {
    struct {
        exception_frame frame;
        const char* line;
    } cases[] = {
        {{14, 0x2, 0x1e0f8c0, 0x10, 0x2, 0x1e238a0, 0},
         "Processor exception: vector 0x0e, error code 0x0000000000000002, RIP 0x0000000001e0f8c0"},
        {{13, 0, 0xffffffff80a01234, 0x20, 0x46, 0, 0x18},
         "Processor exception: vector 0x0d, error code 0x0000000000000000, RIP 0xffffffff80a01234"},
        {{0x1f, 0xfedcba9876543210, 0, 0, 0, 0, 0},
         "Processor exception: vector 0x1f, error code 0xfedcba9876543210, RIP 0x0000000000000000"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        SetUp();
        serial_ready();
        EXPECT_EQ(expect_halt([&] { exception_report(&tc.frame); }), halted_with(tc.line));
    }
}

// An exception while reporting one halts without
// printing again.
TEST_F(ExceptionTest, SecondExceptionHaltsSilently) {
    serial_ready();
    exception_frame frame{6, 0, 0x1234, 0x10, 0x2, 0, 0};
    EXPECT_THROW(exception_report(&frame), fake_halt);
    const std::string first = serial_text();
    EXPECT_THROW(exception_report(&frame), fake_halt);
    EXPECT_EQ(serial_text(), first);
    EXPECT_EQ(fake_machine.halts, 2u);
}

}  // namespace
