// Bed claims: whether a claim is live, and the check of the sleep step, which takes a free or stale claim.

#include "game/simulation/fobble_sleep.h"

#include "game/chunk/thread_roles.h"
#include "game/entity/creature_view.h"
#include "game/chunk/block_lookups.h"
#include "tests/game/task_seek_test_world.h"

#include <thread>

namespace {

// Drives sleep_bed_claim_is_live and sleep_task_ensure_bed_claim against a small world, on the
// main thread and on a thread marked as a group's. A claim is the fobble id in the bed's
// sleeping_fobble_id; it counts while that fobble's current task is a stored sleep task naming
// both this bed and this fobble. The tests set up that chain by hand (bed, taskid, task) and then
// break one link at a time. Asking about a claim can also write: a stale one is set back to 0, so
// the order of the calls matters.
struct Bed_Claims : Task_Seek_World {
    static constexpr entity_id SLEEPER = 20;  // ADA's, in group A
    static constexpr entity_id OTHER = 21;    // ADA's, in group A
    static constexpr block_id SECOND_BED = 201;

    void SetUp() override {
        Task_Seek_World::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone; without this
        // check the fobbles would be added to a half-built world.
        if (HasFatalFailure()) return;
        add_fobble(SLEEPER, ADA, group_a, tile_to_world_center({4, 4}));
        add_fobble(OTHER, ADA, group_a, tile_to_world_center({5, 4}));
        Bed second{};
        second.block.id = SECOND_BED;
        second.block.owner_id = ADA;
        second.block.pos = {12, 9};
        Chunk* a = get_chunk(chunk_key(0, 0));
        ASSERT_TRUE(kind_storage_add(&a->blocks, second));
        register_block_chunk(SECOND_BED, a->key);
    }
    void TearDown() override {
        // The view is process-wide and was built from this world's creatures, so it goes before
        // the world does.
        reset_creature_view();
        Task_Seek_World::TearDown();
    }

    // The raw lookup still finds a bed marked DESTROYED, which the unfit cases need in order to
    // mend it.
    static Bed* bed(block_id id = BED) { return get_kind_globally_raw<Bed>(id); }

    // A stored sleep task of ADA's for the bed and fobble, made the fobble's current task.
    static SleepTask* sleep_task(block_id bed_id, entity_id target, entity_id runner) {
        // Target and runner are separate so that a case can give OTHER a task that names SLEEPER.
        // The bed is not touched: the caller writes the claim itself.
        SleepTask value = fresh<SleepTask>(ADA);
        value.bedid = bed_id;
        value.target_fobble_id = target;
        SleepTask* stored = task_add_root(manager(ADA), value);
        if (runner != 0) get_fobble(runner)->taskid = stored->task.id;
        return stored;
    }
};

TEST_F(Bed_Claims, LivenessFollowsTheClaimantsCurrentTask) {
    EXPECT_FALSE(sleep_bed_claim_is_live(nullptr));
    EXPECT_FALSE(sleep_bed_claim_is_live(bed())) << "free";

    sleep_task(BED, OTHER, OTHER);
    bed()->sleeping_fobble_id = OTHER;
    EXPECT_TRUE(sleep_bed_claim_is_live(bed()));
    EXPECT_EQ(bed()->sleeping_fobble_id, OTHER);

    // Each stale form is cleared where it is found.
    const struct {
        const char* name;
        void (*make_stale)(Bed_Claims&);
    } stale[] = {
        {"claimant gone", [](Bed_Claims&) { bed()->sleeping_fobble_id = 999; }},
        {"claimant without task", [](Bed_Claims&) { get_fobble(OTHER)->taskid = 0; }},
        {"task no longer stored", [](Bed_Claims&) { get_fobble(OTHER)->taskid = 123456; }},
        {"not a sleep task",
         [](Bed_Claims&) { get_fobble(OTHER)->taskid = root_at<HuntTask>({1, 1}, ADA)->task.id; }},
        {"sleeps in another bed", [](Bed_Claims&) { sleep_task(SECOND_BED, OTHER, OTHER); }},
        {"the task names another fobble", [](Bed_Claims&) { sleep_task(BED, SLEEPER, OTHER); }},
        {"claimant destroyed",
         [](Bed_Claims&) { get_fobble_raw(OTHER)->entity.lifecycle_state = ENTITY_STATE::DESTROYED; }},
    };
    // Each round builds a live claim anew with a fresh task, so what an earlier case did to
    // OTHER's taskid or state does not reach the next one.
    for (const auto& c : stale) {
        get_fobble_raw(OTHER)->entity.lifecycle_state = ENTITY_STATE::NONE;
        sleep_task(BED, OTHER, OTHER);
        bed()->sleeping_fobble_id = OTHER;
        // Proves the claim live before it is broken, so that the false below comes from make_stale
        // and not from the setup.
        ASSERT_TRUE(sleep_bed_claim_is_live(bed())) << c.name;
        c.make_stale(*this);
        EXPECT_FALSE(sleep_bed_claim_is_live(bed())) << c.name;
        EXPECT_EQ(bed()->sleeping_fobble_id, 0u) << c.name << ": a stale claim is cleared";
    }
}

TEST_F(Bed_Claims, TheSleepStepKeepsOrTakesTheClaimOnlyForAFitBed) {
    SleepTask* task = sleep_task(BED, SLEEPER, SLEEPER);
    Fobble* sleeper = get_fobble(SLEEPER);
    EXPECT_FALSE(sleep_task_ensure_bed_claim(nullptr, sleeper));
    EXPECT_FALSE(sleep_task_ensure_bed_claim(task, nullptr));
    // OTHER has the same owner and group as SLEEPER, so neither of those can be the reason for the
    // refusal.
    EXPECT_FALSE(sleep_task_ensure_bed_claim(task, get_fobble(OTHER))) << "the task targets another fobble";

    ASSERT_TRUE(sleep_task_ensure_bed_claim(task, sleeper)) << "a free bed is claimed";
    EXPECT_EQ(bed()->sleeping_fobble_id, SLEEPER);
    ASSERT_TRUE(sleep_task_ensure_bed_claim(task, sleeper)) << "its own claim is kept";
    EXPECT_EQ(bed()->sleeping_fobble_id, SLEEPER);

    const struct {
        const char* name;
        void (*spoil)(Bed*);
        void (*mend)(Bed*);
    } unfit[] = {
        {"destroyed", [](Bed* b) { b->block.state = BLOCK_STATE::DESTROYED; }, [](Bed* b) { b->block.state = {}; }},
        {"building", [](Bed* b) { b->block.state = BLOCK_STATE::BUILDING; }, [](Bed* b) { b->block.state = {}; }},
        {"another owner's", [](Bed* b) { b->block.owner_id = BOB; }, [](Bed* b) { b->block.owner_id = ADA; }},
    };
    // Each spoil changes one field and its mend puts it back, so the cases do not add up. The
    // first starts with SLEEPER's own claim on the bed: holding a claim does not make an unfit bed
    // usable.
    for (const auto& c : unfit) {
        c.spoil(bed());
        EXPECT_FALSE(sleep_task_ensure_bed_claim(task, sleeper)) << c.name;
        c.mend(bed());
    }
    task->bedid = 4242;
    EXPECT_FALSE(sleep_task_ensure_bed_claim(task, sleeper)) << "no such bed";
    task->bedid = BED;

    // Another fobble's live claim holds; once stale, it is taken over.
    bed()->sleeping_fobble_id = 0;
    SleepTask* other = sleep_task(BED, OTHER, OTHER);
    bed()->sleeping_fobble_id = OTHER;
    EXPECT_FALSE(sleep_task_ensure_bed_claim(task, sleeper));
    EXPECT_EQ(bed()->sleeping_fobble_id, OTHER);
    // Pointing OTHER's task at the second bed makes its claim stale without touching the bed or
    // the fobble. The same call that was refused above now moves the claim from 21 to 20.
    other->bedid = SECOND_BED;
    EXPECT_TRUE(sleep_task_ensure_bed_claim(task, sleeper));
    EXPECT_EQ(bed()->sleeping_fobble_id, SLEEPER);
}

TEST_F(Bed_Claims, OnAGroupThreadAClaimantOfAnotherGroupIsReadFromTheView) {
    // WORKER_B, BOB's, stands in group B and sleeps in BOB's bed of group A.
    bed()->block.owner_id = BOB;
    SleepTask value = fresh<SleepTask>(BOB);
    value.bedid = BED;
    value.target_fobble_id = WORKER_B;
    SleepTask* sleeping = task_add_root(manager(BOB), value);
    get_fobble(WORKER_B)->taskid = sleeping->task.id;
    bed()->sleeping_fobble_id = WORKER_B;
    // The view has to be built after bed, task and taskid agree and before taskid is cleared
    // below, so that view and live fobble differ in just that field.
    build_creature_view();
    // Group B's thread has meanwhile ended the task in its own storage; group A sees the frame's start.
    get_fobble(WORKER_B)->taskid = 0;
    bool live_on_a = false;
    // The role belongs to the thread that marks itself, so group A's role is taken on a thread of
    // its own and the main thread keeps its own. The result is carried out and checked after the
    // join.
    std::thread a_thread([&] {
        mark_group_thread(group_a->id);
        live_on_a = sleep_bed_claim_is_live(bed());
        mark_group_thread(0);
    });
    a_thread.join();
    EXPECT_TRUE(live_on_a);
    EXPECT_EQ(bed()->sleeping_fobble_id, WORKER_B);
    // This check comes last because it clears the claim: the live taskid is 0, so the main thread
    // finds it stale, while group A found the task's id in the view and left the claim alone.
    EXPECT_FALSE(sleep_bed_claim_is_live(bed())) << "the main thread reads the live fobble";
    EXPECT_EQ(bed()->sleeping_fobble_id, 0u);
}

}  // namespace
