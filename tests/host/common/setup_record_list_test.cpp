// The bounded walk of the setup-record list that every walker uses.
#include <gtest/gtest.h>

#include <vector>

#include "setup_record_list.h"

namespace {

// records chained in order; the last one points back to record loop_to
// (or ends the list when loop_to is records).
struct chain {
    std::vector<setup_record> records;
    // A loop_to of n or more ends the list, a smaller one closes a loop: chain(3, 3) ends in 0,
    // chain(10, 4) leads back to record 4. The links are raw addresses into the vector, so a chain
    // must not be copied or resized.
    chain(unsigned n, unsigned loop_to) : records(n) {
        // Written as i + 1 < n because n - 1 would wrap for an empty chain.
        for (unsigned i = 0; i + 1 < n; ++i) records[i].next_record_address = address(i + 1);
        if (n) records.back().next_record_address = loop_to < n ? address(loop_to) : 0;
    }
    uint64_t address(unsigned i) { return reinterpret_cast<uintptr_t>(&records[i]); }
    uint64_t head() { return records.empty() ? 0 : address(0); }
};

TEST(setup_record_list, TheWalkEndsAtTheLimitOnAListThatDoesNotEnd) {
    const unsigned limit = setup_record_walk_limit;
    // A finite list of limit + 1 records counts as endless too: the walk gives up after limit
    // visits with a next record still pending.
    struct {
        const char* name;
        unsigned records, loop_to;
        record_walk walk;
        unsigned visited;
    } cases[] = {
        {"empty", 0, 0, record_walk::ended, 0},
        {"three", 3, 3, record_walk::ended, 3},
        {"exactly the limit", limit, limit, record_walk::ended, limit},
        {"one past the limit", limit + 1, limit + 1, record_walk::endless, limit},
        {"a record pointing to itself", 1, 0, record_walk::endless, limit},
        {"a loop back into the middle", 10, 4, record_walk::endless, limit},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        chain list(c.records, c.loop_to);
        unsigned visited = 0;
        EXPECT_EQ(setup_record_list_walk(list.head(), [&](setup_record*) { return ++visited, true; }), c.walk);
        EXPECT_EQ(visited, c.visited);

        // A marker that is no record's address, so the null expected for empty and endless lists
        // must have been stored by the call.
        setup_record* last = reinterpret_cast<setup_record*>(1);
        const bool ends = c.walk == record_walk::ended;
        EXPECT_EQ(setup_record_list_last(list.head(), &last), ends);
        EXPECT_EQ(last, ends && c.records ? &list.records.back() : nullptr);
    }
}

TEST(setup_record_list, TheVisitorStopsTheWalk) {
    chain list(5, 5);
    unsigned visited = 0;
    // Returning false stops the walk after the current record, so the third one is counted as
    // well.
    auto third = [&](setup_record* r) { return ++visited, r != &list.records[2]; };
    EXPECT_EQ(setup_record_list_walk(list.head(), third), record_walk::stopped);
    EXPECT_EQ(visited, 3u);
}

}  // namespace
