// Behaviour trees on scripted leaves: the composites' rules (what is ticked in one tick, what is stored and
// where a later tick resumes), the tick table's empty entries and the haul node, the task handed to every
// node of a tick, the builders' exact shapes, the release of every node once, and the two worker-local
// helpers.

#include "game/behaviour/behaviour_builders.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/fobble_behaviour.h"
#include "game/entity/entity_spawn.h"
#include "tests/support/scoped_game_root.h"
#include "game/behaviour/worker_local.h"
#include "game/entity/entity_lookups.h"
#include "game/task/task_trees.h"
#include "tests/game/task_test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using enum BehaviourReturnType;
using enum BEHAVIOUR_NODE_TYPE;

// What the scripted leaves answer, node by node, and what they saw.
struct Script {
    std::map<const BehaviourNode*, std::deque<BehaviourReturnType>> answers;
    std::map<const BehaviourNode*, s64> ticks;
    std::vector<const Task*> tasks_seen;
};
Script script;

BehaviourReturnType scripted_leaf(Fobble*, BehaviourNode* node, Task* task, f32) {
    script.ticks[node] += 1;
    script.tasks_seen.push_back(task);
    std::deque<BehaviourReturnType>& queue = script.answers[node];
    if (queue.empty()) return RUNNING;
    const BehaviourReturnType answer = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return answer;
}

struct Behaviour_Tree : testing::Test {
    std::vector<BehaviourNode*> trees;

    void SetUp() override {
        script = {};
        reset_behaviour_tick_table();
        for (BEHAVIOUR_NODE_TYPE leaf : {WALK, BUILD, GATHER, EAT, HAUL}) set_behaviour_tick(leaf, scripted_leaf);
    }
    void TearDown() override {
        for (BehaviourNode* tree : trees) destroy_behaviour(tree);
        reset_behaviour_tick_table();
    }

    BehaviourNode* node(BEHAVIOUR_NODE_TYPE kind, std::vector<BehaviourNode*> children = {}) {
        BehaviourNode* made = make_behaviour_node(kind);
        made->children = std::move(children);
        return made;
    }
    BehaviourNode* keep(BehaviourNode* tree) {
        trees.push_back(tree);
        return tree;
    }
    static void answers(const BehaviourNode* leaf, std::deque<BehaviourReturnType> queue) { script.answers[leaf] = queue; }
    static s64 ticks(const BehaviourNode* leaf) {
        auto found = script.ticks.find(leaf);
        return found == script.ticks.end() ? 0 : found->second;
    }
};

TEST_F(Behaviour_Tree, CompositesTickWhatTheirRuleSaysAndStoreOnlyFinalResults) {
    // Each case: a composite over three leaves with scripted answers, ticked a few times.
    struct Case {
        const char* what;
        BEHAVIOUR_NODE_TYPE composite;
        std::vector<std::deque<BehaviourReturnType>> leaves;
        std::vector<BehaviourReturnType> results;  // one per tick
        std::vector<s64> ticks;                      // per leaf, after all ticks
        std::vector<int> stored;                     // per leaf: -1 unresolved, else the stored result
    };
    const Case cases[] = {
        {"a success runs the next leaf in the same tick", SEQUENCE, {{SUCCESS}, {SUCCESS}, {RUNNING}}, {RUNNING},
         {1, 1, 1}, {0, 0, -1}},
        {"a sequence ends with its last success", SEQUENCE, {{SUCCESS}, {SUCCESS}, {SUCCESS}}, {SUCCESS, SUCCESS},
         {1, 1, 1}, {0, 0, 0}},
        {"a second-child failure is stored on it only", SEQUENCE, {{SUCCESS}, {FAILURE}, {SUCCESS}},
         {FAILURE, FAILURE}, {1, 1, 0}, {0, 1, -1}},
        {"a running child is ticked again, resolved ones are not", SEQUENCE, {{SUCCESS}, {RUNNING, RUNNING, SUCCESS}, {RUNNING}},
         {RUNNING, RUNNING, RUNNING}, {1, 3, 1}, {0, 0, -1}},
        {"a selector resumes at its second child", SELECTOR, {{FAILURE}, {RUNNING, SUCCESS}, {SUCCESS}},
         {RUNNING, SUCCESS, SUCCESS}, {1, 2, 0}, {1, 0, -1}},
        {"a selector fails when every child failed", SELECTOR, {{FAILURE}, {FAILURE}, {FAILURE}}, {FAILURE, FAILURE},
         {1, 1, 1}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        script = {};
        std::vector<BehaviourNode*> leaves{node(WALK), node(BUILD), node(GATHER)};
        for (std::size_t i = 0; i < leaves.size(); ++i) answers(leaves[i], c.leaves[i]);
        BehaviourNode* root = keep(node(ROOT, {node(c.composite, leaves)}));
        for (std::size_t t = 0; t < c.results.size(); ++t)
            EXPECT_EQ(update_node(nullptr, root, 0.01f), c.results[t]) << c.what << ", tick " << t;
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            EXPECT_EQ(ticks(leaves[i]), c.ticks[i]) << c.what << ", leaf " << i;
            if (c.stored[i] < 0) {
                EXPECT_FALSE(leaves[i]->hasresolved) << c.what << ", leaf " << i;
            } else {
                EXPECT_TRUE(leaves[i]->hasresolved) << c.what << ", leaf " << i;
                EXPECT_EQ(leaves[i]->result, static_cast<BehaviourReturnType>(c.stored[i])) << c.what << ", leaf " << i;
            }
        }
        // The composite under the root is never marked by the root.
        EXPECT_FALSE(root->children.front()->hasresolved) << c.what;
    }
}

// A later tick goes straight back to the leaf left RUNNING; what follows its answer must still be what the
// composites above it would do, at any depth.
TEST_F(Behaviour_Tree, ATickResumingAtItsRunningLeafGoesOnAsTheCompositesAboveItWould) {
    struct Case {
        const char* what;
        BEHAVIOUR_NODE_TYPE outer, inner;
        std::deque<BehaviourReturnType> deep;  // the running leaf, inside the inner composite
        std::deque<BehaviourReturnType> beside, after;  // its sibling after it, and the outer's last child
        std::vector<BehaviourReturnType> results;
        s64 beside_ticks, after_ticks;
    };
    const Case cases[] = {
        {"a success passes to its sibling, then out to the outer sequence", SEQUENCE, SEQUENCE,
         {RUNNING, RUNNING, SUCCESS}, {SUCCESS}, {RUNNING}, {RUNNING, RUNNING, RUNNING, RUNNING}, 1, 2},
        {"a failure settles the inner sequence and the outer one", SEQUENCE, SEQUENCE, {RUNNING, FAILURE},
         {SUCCESS}, {SUCCESS}, {RUNNING, FAILURE, FAILURE}, 0, 0},
        {"a failure in an inner selector passes to its sibling", SEQUENCE, SELECTOR, {RUNNING, FAILURE},
         {RUNNING, SUCCESS}, {SUCCESS}, {RUNNING, RUNNING, SUCCESS}, 2, 1},
        {"an inner selector's success settles it, the outer selector too", SELECTOR, SELECTOR, {RUNNING, SUCCESS},
         {SUCCESS}, {SUCCESS}, {RUNNING, SUCCESS, SUCCESS}, 0, 0},
    };
    for (const Case& c : cases) {
        script = {};
        BehaviourNode* deep = node(WALK);
        BehaviourNode* beside = node(BUILD);
        BehaviourNode* after = node(GATHER);
        answers(deep, c.deep);
        answers(beside, c.beside);
        answers(after, c.after);
        BehaviourNode* root = keep(node(ROOT, {node(c.outer, {node(c.inner, {deep, beside}), after})}));
        for (std::size_t t = 0; t < c.results.size(); ++t)
            EXPECT_EQ(update_node(nullptr, root, 0.01f), c.results[t]) << c.what << ", tick " << t;
        EXPECT_EQ(ticks(deep), static_cast<s64>(c.deep.size())) << c.what << ": once per answer";
        EXPECT_EQ(ticks(beside), c.beside_ticks) << c.what;
        EXPECT_EQ(ticks(after), c.after_ticks) << c.what;
    }
}

// Composite rules other than the tree's own (a test's) see every tick pass through them, even when the
// rule is put in while a leaf is running.
TEST_F(Behaviour_Tree, AReplacedCompositeRuleIsWalkedThroughOnEveryTick) {
    static s64 passes = 0;
    passes = 0;
    BehaviourNode* walk = node(WALK);
    BehaviourNode* root = keep(node(ROOT, {node(SEQUENCE, {walk})}));
    EXPECT_EQ(update_node(nullptr, root, 0.01f), RUNNING);
    set_behaviour_tick(SEQUENCE, [](Fobble* fobble, BehaviourNode* sequence, Task* task, f32 dt) {
        passes += 1;
        return tick_behaviour_node(fobble, sequence->children.front(), task, dt);
    });
    EXPECT_EQ(update_node(nullptr, root, 0.01f), RUNNING);
    EXPECT_EQ(update_node(nullptr, root, 0.01f), RUNNING);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(ticks(walk), 3);
}

// A leaf kind without an entry stops the process instead (floor_hooks_test).
TEST_F(Behaviour_Tree, EmptyCompositesChildlessRootsAndHaulNodes) {
    const struct {
        const char* what;
        BehaviourNode* tree;
        BehaviourReturnType result;
    } cases[] = {
        {"empty sequence", keep(node(ROOT, {node(SEQUENCE)})), SUCCESS},
        {"empty selector", keep(node(ROOT, {node(SELECTOR)})), FAILURE},
        {"childless root", keep(node(ROOT)), FAILURE},
        // The haul entry is filled with a leaf that would answer RUNNING: a haul node fails all the same.
        {"a haul node", keep(node(ROOT, {node(SELECTOR, {node(HAUL)})})), FAILURE},
    };
    for (const auto& c : cases) EXPECT_EQ(update_node(nullptr, c.tree, 0.01f), c.result) << c.what;
    EXPECT_EQ(script.ticks.size(), 0u) << "the haul node reached no leaf";
}

TEST_F(Behaviour_Tree, TheRootAnswersItsResolvedChildsStoredResultWithoutATick) {
    BehaviourNode* walk = node(WALK);
    BehaviourNode* root = keep(node(ROOT, {walk}));
    walk->hasresolved = true;
    walk->result = FAILURE;
    EXPECT_EQ(update_node(nullptr, root, 0.01f), FAILURE);
    EXPECT_EQ(ticks(walk), 0);
    // Unresolved, the child's answer passes through unchanged and unstored.
    walk->hasresolved = false;
    answers(walk, {SUCCESS});
    EXPECT_EQ(update_node(nullptr, root, 0.01f), SUCCESS);
    EXPECT_FALSE(walk->hasresolved);
}

struct Behaviour_Tree_In_World : Task_Test_World {
    void SetUp() override {
        Task_Test_World::SetUp();
        script = {};
        reset_behaviour_tick_table();
        for (BEHAVIOUR_NODE_TYPE leaf : {WALK, EQUIP_TOOL, BUILD}) set_behaviour_tick(leaf, scripted_leaf);
    }
    void TearDown() override {
        reset_behaviour_tick_table();
        Task_Test_World::TearDown();
    }
};

TEST_F(Behaviour_Tree_In_World, EveryNodeOfATickWorksOnTheFobblesTaskLookedUpByItsId) {
    BuildTask* build = root<BuildTask>(BOB);
    Fobble* fobble = get_fobble(WORKER_B);
    fobble->taskid = build->task.id;
    BehaviourNode* tree = make_buildbehaviour(true);
    const std::vector<BehaviourNode*>& steps = tree->children.front()->children;
    script.answers[steps[0]] = {SUCCESS};
    script.answers[steps[1]] = {FAILURE};
    script.answers[steps[2]] = {SUCCESS};
    // Walk, then EquipTool, which fails the sequence before Build.
    EXPECT_EQ(update_node(fobble, tree, 0.01f), FAILURE);
    EXPECT_EQ(script.tasks_seen, (std::vector<const Task*>{&build->task, &build->task}));

    // A task id naming no task hands null to the leaves.
    script = {};
    BehaviourNode* walk_tree = make_walkbehaviour();
    fobble->taskid = 987654;
    EXPECT_EQ(update_node(fobble, walk_tree, 0.01f), RUNNING);
    ASSERT_EQ(script.tasks_seen.size(), 1u);
    EXPECT_EQ(script.tasks_seen.front(), nullptr);
    destroy_behaviour(tree);
    destroy_behaviour(walk_tree);
}

// The kinds of a sequence's children.
std::vector<BEHAVIOUR_NODE_TYPE> steps_of(const BehaviourNode* root) {
    std::vector<BEHAVIOUR_NODE_TYPE> kinds;
    if (root->children.size() != 1) return {ROOT};  // never a valid shape
    for (const BehaviourNode* child : root->children.front()->children) kinds.push_back(child->type);
    return kinds;
}

// Every node of a fresh tree: unresolved, SUCCESS stored, own members zero.
void expect_fresh(const BehaviourNode* node, const std::string& what) {
    EXPECT_FALSE(node->hasresolved) << what;
    EXPECT_EQ(node->result, SUCCESS) << what;
    if (node->type == WALK) {
        const WalkNode* walk = behaviour_node_as<WALK>(const_cast<BehaviourNode*>(node));
        EXPECT_FALSE(walk->hascalculatedpath || walk->hastargetpos) << what;
        EXPECT_EQ(walk->target_tile, world_tile(0, 0)) << what;
    }
    for (const BehaviourNode* child : node->children) expect_fresh(child, what);
}

TEST_F(Behaviour_Tree, EveryBuilderMakesItsShapeWithAndWithoutTheTool) {
    const std::vector<BEHAVIOUR_NODE_TYPE> tool{WALK, EQUIP_TOOL};
    auto with = [&](std::vector<BEHAVIOUR_NODE_TYPE> steps) {
        steps.insert(steps.begin(), tool.begin(), tool.end());
        return steps;
    };
    const struct {
        const char* what;
        BehaviourNode* (*build)(bool);
        std::vector<BEHAVIOUR_NODE_TYPE> steps;
    } tooled[] = {
        {"build", make_buildbehaviour, {WALK, BUILD}},
        {"craft", make_craftbehaviour, {WALK, SET_RECIPE, CRAFT}},
        {"sow", make_sowbehaviour, {WALK, SOW}},
        {"reap", make_reapbehaviour, {WALK, REAP}},
        {"gather", make_gatherbehaviour, {WALK, GATHER}},
        {"wood cut", make_woodcutbehaviour, {WALK, WOOD_CUT}},
        {"mine ore", make_mineorebehaviour, {WALK, MINE_ORE}},
        {"hunt", make_huntbehaviour, {ATTACK}},
    };
    for (const auto& c : tooled) {
        for (bool with_tool : {false, true}) {
            BehaviourNode* tree = keep(c.build(with_tool));
            EXPECT_EQ(tree->type, ROOT) << c.what;
            ASSERT_EQ(tree->children.size(), 1u) << c.what;
            EXPECT_EQ(tree->children.front()->type, SEQUENCE) << c.what;
            EXPECT_EQ(steps_of(tree), with_tool ? with(c.steps) : c.steps) << c.what << " with tool " << with_tool;
            expect_fresh(tree, c.what);
        }
    }
    const struct {
        const char* what;
        BehaviourNode* (*build)();
        std::vector<BEHAVIOUR_NODE_TYPE> steps;
    } plain[] = {
        {"eat", make_eatbehaviour, {WALK, EAT}},
        {"sleep", make_sleepbehaviour, {WALK, SLEEP}},
        {"haul", make_haulbehaviour, {WALK, ITEM_PICKUP, WALK, ITEM_DROP}},
        {"exchange withdrawal", make_exchange_withdraw_behaviour, {WALK, ITEM_DROP}},
        {"stored walk", make_walkbehaviour, {WALK}},
    };
    for (const auto& c : plain) {
        BehaviourNode* tree = keep(c.build());
        EXPECT_EQ(steps_of(tree), c.steps) << c.what;
        expect_fresh(tree, c.what);
    }
    // The generic form and the tool prefix on their own.
    BehaviourNode* generic = keep(make_task_behaviour(GATHER, true));
    EXPECT_EQ(steps_of(generic), with({WALK, GATHER}));
    BehaviourNode* sequence = keep(node(SEQUENCE));
    append_tool_acquisition(sequence, false);
    EXPECT_TRUE(sequence->children.empty());
    append_tool_acquisition(sequence, true);
    ASSERT_EQ(sequence->children.size(), 2u);
    EXPECT_EQ(sequence->children[0]->type, WALK);
    EXPECT_EQ(sequence->children[1]->type, EQUIP_TOOL);
}

TEST_F(Behaviour_Tree, EveryNodeRecordStartsWithItsDefaults) {
    for (std::size_t code = 0; code < BEHAVIOUR_NODE_TYPE_COUNT; ++code) {
        BehaviourNode* made = keep(make_behaviour_node(static_cast<BEHAVIOUR_NODE_TYPE>(code)));
        EXPECT_EQ(static_cast<std::size_t>(made->type), code);
        EXPECT_TRUE(made->children.empty()) << code;
        EXPECT_FALSE(made->hasresolved) << code;
        EXPECT_EQ(made->result, SUCCESS) << code;
    }
    const AttackNode* attack = behaviour_node_as<ATTACK>(keep(make_behaviour_node(ATTACK)));
    EXPECT_FALSE(attack->hascalculatedpath);
    EXPECT_EQ(attack->repath_timer, 0.0f);
    EXPECT_EQ(attack->attack_timer, 0.0f);
    EXPECT_EQ(attack->last_target_tile, world_tile(0, 0));
    EXPECT_EQ(attack->path_endpoint, world_tile(0, 0));
    EXPECT_EQ(behaviour_node_as<SLEEP>(keep(make_behaviour_node(SLEEP)))->node.type, SLEEP);
}

// A counting allocator: every block handed out and given back, in order.
struct Counted {
    std::vector<void*> allocated;
    std::vector<void*> released;
    std::vector<std::size_t> released_sizes;
};
Counted counted;
void* counting_allocate(std::size_t size, std::size_t align) {
    void* memory = ::operator new(size, std::align_val_t(align));
    counted.allocated.push_back(memory);
    return memory;
}
void counting_release(void* memory, std::size_t size, std::size_t align) {
    counted.released.push_back(memory);
    counted.released_sizes.push_back(size);
    ::operator delete(memory, size, std::align_val_t(align));
}

TEST_F(Behaviour_Tree, DestroyReleasesEveryNodeOnceChildrenBeforeParentsAsItsOwnRecord) {
    counted = {};
    behaviour_node_allocator = {counting_allocate, counting_release};
    BehaviourNode* tree = make_craftbehaviour(true);  // root, sequence, walk, equip, walk, set recipe, craft
    BehaviourNode* hunt = make_huntbehaviour(false);  // root, sequence, attack
    const std::vector<void*> made = counted.allocated;
    ASSERT_EQ(made.size(), 10u);
    const BehaviourNode* sequence = tree->children.front();
    const std::vector<BehaviourNode*> leaves = sequence->children;
    destroy_behaviour(tree);
    destroy_behaviour(hunt);
    destroy_behaviour(nullptr);
    reset_behaviour_node_allocator();

    ASSERT_EQ(counted.released.size(), made.size());
    EXPECT_EQ(std::set<void*>(counted.released.begin(), counted.released.end()), std::set<void*>(made.begin(), made.end()))
        << "every node released exactly once";
    // Leaves in child order, then the sequence, then the root.
    for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(counted.released[i], leaves[i]) << i;
    EXPECT_EQ(counted.released[leaves.size()], sequence);
    EXPECT_EQ(counted.released[leaves.size() + 1], tree);
    // Released as the records they are: the walk and attack records are larger than a plain node, and so is
    // the root, which remembers its running leaf.
    EXPECT_EQ(counted.released_sizes[0], sizeof(WalkNode));
    EXPECT_EQ(counted.released_sizes[7], sizeof(AttackNode));
    EXPECT_EQ(counted.released_sizes[8], sizeof(SequenceNode));
    EXPECT_EQ(counted.released_sizes[9], sizeof(RootNode));
}

struct Worker_Local : Task_Test_World {};

TEST_F(Worker_Local, ATargetIsLocalOnlyInTheGroupTheFobbleIsRegisteredIn) {
    Fobble* a = get_fobble(CARRIER);
    const struct {
        const char* what;
        const Fobble* fobble;
        world_tile tile;
        bool local;
    } cases[] = {
        {"own group", a, {5, 5}, true},
        {"the next group", a, {40, 5}, false},
        {"an unloaded chunk", a, {-5, 5}, false},
        {"no fobble", nullptr, {5, 5}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(walk_interaction_target_is_worker_local(c.fobble, c.tile), c.local) << c.what;

    // Standing in A but registered nowhere: not local, whatever its position says.
    Fobble stray{};
    stray.entity.id = 4242;
    stray.entity.p = tile_to_world_center({5, 5});
    EXPECT_FALSE(walk_interaction_target_is_worker_local(&stray, {5, 5}));
}

TEST_F(Worker_Local, TheAdjacentTileIsTheFirstWalkableNeighbourInTheSameGroup) {
    Chunk* a = get_chunk(chunk_key(0, 0));
    const struct {
        const char* what;
        world_tile tile;
        std::vector<world_tile> water;  // tiles made unwalkable first
        Worker_Local_Tile expected;
    } cases[] = {
        {"right first, though all qualify", {10, 10}, {}, {{11, 10}, true}},
        {"left when right is water", {10, 10}, {{11, 10}}, {{9, 10}, true}},
        {"below next", {10, 10}, {{11, 10}, {9, 10}}, {{10, 11}, true}},
        {"above last", {10, 10}, {{11, 10}, {9, 10}, {10, 11}}, {{10, 9}, true}},
        {"none left", {10, 10}, {{11, 10}, {9, 10}, {10, 11}, {10, 9}}, {{0, 0}, false}},
        // At A's right edge the right neighbour lies in B: another group never counts.
        {"not across the border", {31, 20}, {}, {{30, 20}, true}},
        {"an unloaded chunk", {-3, 3}, {}, {{0, 0}, false}},
    };
    for (const auto& c : cases) {
        a->tiles.fill(TILE_TYPE::GRASS);
        for (const world_tile& t : c.water) a->tiles[static_cast<std::size_t>(t.y * 32 + t.x)] = TILE_TYPE::WATER;
        const Worker_Local_Tile found = find_worker_local_adjacent_traversable_tile(c.tile);
        EXPECT_EQ(found.found, c.expected.found) << c.what;
        EXPECT_EQ(found.tile, c.expected.tile) << c.what;
    }
    a->tiles.fill(TILE_TYPE::GRASS);
}

}  // namespace

namespace {

struct Tree_Ownership : Task_Test_World {
    Scoped_Game_Root root;  // the default objects this test reads are written here
};

TEST_F(Tree_Ownership, TheGroupsResetFreesEveryCreaturesTreeOnce) {
    counted = {};
    behaviour_node_allocator = {counting_allocate, counting_release};
    get_fobble(CARRIER)->behaviour = make_craftbehaviour(true);  // 7 nodes, in group A
    get_fobble(WORKER_B)->behaviour = make_haulbehaviour();      // 6 nodes, in group B
    // The groups' threads stop first, as at shutdown and world reset; then the storages go.
    world.stop();
    reset_behaviour_node_allocator();
    EXPECT_EQ(counted.allocated.size(), 13u);
    EXPECT_EQ(std::set<void*>(counted.released.begin(), counted.released.end()),
              std::set<void*>(counted.allocated.begin(), counted.allocated.end()));
    EXPECT_EQ(counted.released.size(), 13u);
    world.start();  // for the fixture's own teardown
}

TEST_F(Tree_Ownership, ACopiedRecordNeverTakesTheTreeAlong) {
    // A creature made from a default object that, against every rule, points at a tree. The default objects
    // are read afresh from the test's own game root; the process's come back afterwards.
    Entity_Cdos process_defaults;
    std::swap(process_defaults, entity_cdos);
    register_entity_cdos();
    const Entity* cdo = entity_cdo(type_of<Fobble>());
    ASSERT_NE(cdo, nullptr);
    Fobble* shared = const_cast<Fobble*>(reinterpret_cast<const Fobble*>(cdo));
    BehaviourNode* tree = make_walkbehaviour();
    shared->behaviour = tree;
    const EntitySpawnResult made = spawn_entity<Fobble>(BOB, tile_to_world_center({12, 12}));
    shared->behaviour = nullptr;
    std::swap(process_defaults, entity_cdos);
    ASSERT_TRUE(made.ok);
    EXPECT_EQ(get_fobble(made.id)->behaviour, nullptr);
    destroy_behaviour(tree);

    Fobble copy = *get_fobble(WORKER_B);
    copy.behaviour = tree;  // a stale pointer: forgetting it must not free it again
    forget_copied_behaviour(&copy.entity);
    EXPECT_EQ(copy.behaviour, nullptr);
}

}  // namespace
