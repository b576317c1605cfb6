#include "engine/log_ring.h"

#include "definitions/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

Log_Entry make_entry(const std::string& text) {
    Log_Entry entry;
    entry.line = log_copy_line(text);
    entry.destination_flags = LOG_TO_FILE;
    entry.canary = LOG_ENTRY_CANARY;
    return entry;
}

// A transport of its own, accepting, so each test starts from an empty ring.
class LogRing : public testing::Test {
protected:
    void SetUp() override {
        install_project_logger();
        transport_ = std::make_unique<Log_Ring_Transport>();
        log_ring_transport_init(*transport_);
        transport_->accepting = true;
    }

    void TearDown() override {
        Log_Entry entry;
        while (log_ring_try_dequeue(*transport_, entry)) log_ring_release(*transport_, &entry, 1);
    }

    Log_Ring_Enqueue_Result offer(const std::string& text) {
        Log_Entry entry = make_entry(text);
        Log_Ring_Enqueue_Result result = log_ring_try_enqueue(*transport_, entry);
        if (result != Log_Ring_Enqueue_Result::ENQUEUED) log_free_line(entry.line);
        return result;
    }

    std::string take() {
        Log_Entry entry;
        if (!log_ring_try_dequeue(*transport_, entry)) return "<empty>";
        std::string text(entry.line);
        log_ring_release(*transport_, &entry, 1);
        return text;
    }

    int wake_count() {
        int count = 0;
        while (transport_->wake.try_acquire()) count++;
        return count;
    }

    std::unique_ptr<Log_Ring_Transport> transport_;
};

TEST_F(LogRing, EverySlotIsUsableAndTheNextLineIsDroppedAndCounted) {
    for (int i = 0; i < LOG_RING_CAPACITY; i++) {
        ASSERT_EQ(Log_Ring_Enqueue_Result::ENQUEUED, offer("line " + std::to_string(i))) << i;
    }
    EXPECT_EQ(LOG_RING_CAPACITY, transport_->ring.entry_count);
    EXPECT_EQ(Log_Ring_Enqueue_Result::FULL, offer("one too many"));
    EXPECT_EQ(Log_Ring_Enqueue_Result::FULL, offer("two too many"));
    EXPECT_EQ(2, transport_->dropped_count);

    // Room made by one pop takes exactly one more line; the dropped ones are gone for good.
    EXPECT_EQ("line 0", take());
    EXPECT_EQ(Log_Ring_Enqueue_Result::ENQUEUED, offer("late"));
    for (int i = 1; i < LOG_RING_CAPACITY; i++) ASSERT_EQ("line " + std::to_string(i), take());
    EXPECT_EQ("late", take());
    EXPECT_EQ("<empty>", take());
}

// The worker's way of taking lines: the oldest first, never more than asked, across the wrap, each slot
// cleared, and nothing from an empty ring.
TEST_F(LogRing, TakingManyKeepsTheOrderAcrossTheWrapAndStopsAtTheCapacity) {
    // Head and tail near the end of the ring, so the run taken wraps around.
    for (int i = 0; i < LOG_RING_CAPACITY - 2; i++) offer("old");
    while (take() != "<empty>") {
    }
    for (int i = 0; i < 5; i++) ASSERT_EQ(Log_Ring_Enqueue_Result::ENQUEUED, offer("line " + std::to_string(i)));
    Log_Entry taken[8];
    auto take_many = [&](s64 capacity) {
        std::vector<std::string> texts;
        s64 count = log_ring_try_dequeue_many(*transport_, taken, capacity);
        for (s64 i = 0; i < count; i++) {
            texts.emplace_back(taken[i].line);
            log_free_line(taken[i].line);
        }
        return texts;
    };
    EXPECT_EQ((std::vector<std::string>{"line 0", "line 1", "line 2"}), take_many(3));
    EXPECT_EQ((std::vector<std::string>{"line 3", "line 4"}), take_many(8));
    EXPECT_TRUE(take_many(8).empty());
    EXPECT_EQ(0, transport_->ring.entry_count);
    for (const Log_Entry& slot : transport_->ring.items) ASSERT_EQ(0u, slot.canary);
}

TEST_F(LogRing, OrderHoldsAcrossTheWrapAndPoppedSlotsAreCleared) {
    // Walk head and tail around the ring twice, keeping a few entries in flight.
    int next_in = 0;
    int next_out = 0;
    for (int round = 0; round < 2 * LOG_RING_CAPACITY; round++) {
        ASSERT_EQ(Log_Ring_Enqueue_Result::ENQUEUED, offer(std::to_string(next_in++)));
        if (next_in - next_out > 3) {
            s64 slot = transport_->ring.head;
            ASSERT_EQ(std::to_string(next_out++), take());
            EXPECT_EQ(0u, transport_->ring.items[slot].canary);
            EXPECT_EQ(nullptr, transport_->ring.items[slot].line.data());
        }
    }
    while (next_out < next_in) ASSERT_EQ(std::to_string(next_out++), take());
    EXPECT_EQ(0, transport_->ring.entry_count);
}

TEST_F(LogRing, WakesOncePerChangeFromEmpty) {
    EXPECT_EQ(0, wake_count());
    offer("a");
    offer("b");
    offer("c");
    EXPECT_EQ(1, wake_count());
    take();
    take();
    offer("d");  // the ring still held "c"
    EXPECT_EQ(0, wake_count());
    take();
    take();
    offer("e");
    EXPECT_EQ(1, wake_count());
}

// The worker gathers a run of lines before it takes them; a ring that fills up to the mark must end that
// wait, once per time the fill reaches the mark, so that a long burst is taken before the ring refuses lines.
TEST_F(LogRing, HurriesTheWorkerEachTimeTheFillReachesTheMark) {
    auto hurry_count = [&] {
        int count = 0;
        while (transport_->hurry.try_acquire()) count++;
        return count;
    };
    for (s64 i = 0; i < LOG_RING_HURRY_COUNT - 1; i++) ASSERT_EQ(Log_Ring_Enqueue_Result::ENQUEUED, offer("x"));
    EXPECT_EQ(0, hurry_count());
    offer("x");
    EXPECT_EQ(1, hurry_count());
    offer("x");  // above the mark: no second hurry for the same fill
    EXPECT_EQ(0, hurry_count());
    take();
    take();
    offer("x");  // back at the mark from below
    EXPECT_EQ(1, hurry_count());
}

TEST_F(LogRing, ClosedRingRefusesWithoutCounting) {
    transport_->accepting = false;
    EXPECT_EQ(Log_Ring_Enqueue_Result::CLOSED, offer("late line"));
    EXPECT_EQ(0, transport_->dropped_count);
    EXPECT_EQ(0, transport_->ring.entry_count);
    EXPECT_EQ(0, wake_count());
}

TEST_F(LogRing, CopiesOwnTheirBytes) {
    std::string original = "[Info] hello\n";
    std::string_view copy = log_copy_line(original);
    original[7] = 'J';
    EXPECT_EQ("[Info] hello\n", copy);
    log_free_line(copy);

    std::string_view empty = log_copy_line("");
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(nullptr, empty.data());
    log_free_line(empty);
}

// Lines queued by copy into the transport's store come out word for word and in order however their
// lengths fall: across the wrap of the ring, across the end of the store (where a line that does not fit
// starts again at the front), and past a full store, where the lines wait on the heap instead. Every byte
// goes back to the store once the lines are released.
TEST_F(LogRing, StoredLinesKeepTheirTextAndOrderAcrossEveryWrap) {
    struct Case {
        const char* name;
        int lines;
        int in_flight;  // lines left queued while the next ones come in
        std::size_t (*length)(int line);
        bool some_on_heap;
    };
    const Case cases[] = {
        {"short lines around the ring", 3 * int(LOG_RING_CAPACITY), 1000, [](int) -> std::size_t { return 40; }, false},
        {"uneven lines around the store", 4000, 300, [](int i) -> std::size_t { return 200 + std::size_t(i * 7919 % 5000); }, false},
        {"lines at the limit past a full store", 400, 200, [](int) -> std::size_t { return LOG_LINE_LIMIT; }, true},
        {"uneven lines in a full store", 6000, 300, [](int i) -> std::size_t { return 200 + std::size_t(i * 7919 % 16000); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto text_of = [&](int i) {
            std::string text = "line " + std::to_string(i) + " ";
            text.resize(c.length(i), char('a' + i % 26));
            text.back() = '\n';
            return text;
        };
        int next_out = 0;
        bool on_heap = false;
        Log_Entry taken[64];
        auto take_some = [&](s64 most) {
            const s64 count = log_ring_try_dequeue_many(*transport_, taken, most);
            for (s64 i = 0; i < count; i++) {
                ASSERT_EQ(text_of(next_out), taken[i].line) << next_out;
                on_heap = on_heap || taken[i].store_bytes == 0;
                next_out++;
            }
            log_ring_release(*transport_, taken, count);
        };
        for (int i = 0; i < c.lines; i++) {
            const std::string text = text_of(i);
            ASSERT_EQ(Log_Ring_Enqueue_Result::ENQUEUED, log_ring_try_enqueue_line(*transport_, text, LOG_TO_FILE, false)) << i;
            if (i + 1 - next_out > c.in_flight) take_some(1 + i % 64);
        }
        while (next_out < c.lines) take_some(64);
        EXPECT_EQ(c.some_on_heap, on_heap);
        EXPECT_EQ(0, transport_->store.used);
        EXPECT_EQ(0, transport_->ring.entry_count);
        EXPECT_EQ(0, transport_->dropped_count);
    }
}

// A line the ring refuses takes nothing from the store; a closed ring refuses before copying anything.
TEST_F(LogRing, RefusedLinesLeaveTheStoreAsItWas) {
    for (int i = 0; i < LOG_RING_CAPACITY; i++) {
        ASSERT_EQ(Log_Ring_Enqueue_Result::ENQUEUED, log_ring_try_enqueue_line(*transport_, "queued\n", LOG_TO_FILE, false));
    }
    const s64 used = transport_->store.used;
    EXPECT_EQ(LOG_RING_CAPACITY * 7, used);
    EXPECT_EQ(Log_Ring_Enqueue_Result::FULL, log_ring_try_enqueue_line(*transport_, "too many\n", LOG_TO_FILE, false));
    EXPECT_EQ(1, transport_->dropped_count);
    EXPECT_EQ(used, transport_->store.used);
    transport_->accepting = false;
    EXPECT_EQ(Log_Ring_Enqueue_Result::CLOSED, log_ring_try_enqueue_line(*transport_, "late\n", LOG_TO_FILE, false));
    EXPECT_EQ(used, transport_->store.used);
}

// A worker that closing left behind may still hold lines of the store when the log opens again: its
// lines stay readable, and giving them back later leaves the new store's count alone.
TEST_F(LogRing, LinesHeldAcrossAReopeningStayReadableAndApart) {
    ASSERT_EQ(Log_Ring_Enqueue_Result::ENQUEUED, log_ring_try_enqueue_line(*transport_, "held by the old worker\n", LOG_TO_FILE, false));
    Log_Entry held;
    ASSERT_EQ(1, log_ring_try_dequeue_many(*transport_, &held, 1));
    log_ring_transport_init(*transport_);
    transport_->accepting = true;
    ASSERT_EQ(Log_Ring_Enqueue_Result::ENQUEUED, log_ring_try_enqueue_line(*transport_, "new\n", LOG_TO_FILE, false));
    EXPECT_EQ("held by the old worker\n", held.line);
    log_ring_release(*transport_, &held, 1);
    EXPECT_EQ(4, transport_->store.used);
    EXPECT_EQ("new\n", take());
    EXPECT_EQ(0, transport_->store.used);
}

TEST_F(LogRing, BrokenInvariantsAreFatal) {
    offer("still queued");
    EXPECT_DEATH(thread_safe_ring_init(transport_->ring), "Resetting a non-empty thread-safe ring\\.");

    Log_Entry forged;
    forged.line = "[Info] forged\n";
    EXPECT_DEATH(log_assert_entry_valid(forged, "test stage"),
                 "Invalid log entry canary at test stage: expected=0x514C4F47 got=0x0");

    std::string with_nul("[Info] a\0b\n", 11);
    Log_Entry bad_line = forged;
    bad_line.canary = LOG_ENTRY_CANARY;
    bad_line.line = with_nul;
    EXPECT_DEATH(log_assert_entry_valid(bad_line, "test stage"),
                 "Invalid log line at test stage count=11 data=[0-9a-f_]+ embedded_nul=true");
}

}  // namespace
