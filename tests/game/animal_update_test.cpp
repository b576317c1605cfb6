// The animals' wander, walk and graze machine and its publication, on a hand-built world: chunk (0, 0) of
// grass in one group. Every case runs for both kinds, which share one rule; the random draws are pinned by
// seeding the test thread's generator and replaying it.

#include "definitions/context.h"
#include "game/block/block_removal.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_group_update.h"
#include "game/entity/animal_update.h"
#include "game/simulation/authoritative_host.h"
#include "game/object/type_info.h"
#include "tests/game/entity_test_world.h"
#include "tests/support/scoped_game_root.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr f32 DT = 1.0f / 240.0f;
constexpr world_tile HOME(16, 16);  // ten tiles each way stay inside chunk (0, 0)

using Animal_Kinds = Type_List<Cow, Pig>;

template <class Kind>
std::string kind_name() {
    return std::string(type_display_name(type_of<Kind>()));
}

// The draws the next calls to the generator will give after seeding it with `seed`.
std::vector<f32> draws_of(u64 seed, int count) {
    seed_thread_random(seed);
    std::vector<f32> out;
    for (int i = 0; i < count; ++i) out.push_back(animal_random_draw());
    seed_thread_random(seed);
    return out;
}

template <class Kind>
auto state_of(u8 code) {
    return static_cast<decltype(Kind{}.state)>(code);
}

struct Animal_Update : Entity_Test_World {
    Scoped_Game_Root root;  // the spawns write the default objects here
    entity_id next_id = 1;

    void TearDown() override {
        Entity_Test_World::TearDown();
        reset_authoritative_host();
    }

    // A live animal of the kind on the tile's centre, stored in group A and indexed, resting there.
    template <class Kind>
    Kind* animal_at(world_tile tile) {
        Kind* animal = store<Kind>(group_a, next_id++);
        init(animal, animal->entity.id, 0, tile_to_world_center(tile));
        animal->target_p = animal->entity.p;
        return animal;
    }

    template <class Kind>
    static s64 steps_until(Kind* animal, u8 code, s64 limit) {
        for (s64 n = 1; n <= limit; ++n) {
            update(animal, DT);
            if (static_cast<u8>(animal->state) == code) return n;
        }
        return -1;
    }

    void wall_on(world_tile tile) {
        Wall wall{};
        wall.block.id = 9000 + static_cast<block_id>(tile.x * 64 + tile.y);
        wall.block.pos = tile;
        ASSERT_TRUE(insert_block_into_world_storage(get_chunk(tile), wall));
    }

    static void water_on(world_tile tile) {
        get_chunk(tile)->tiles[local_tile_index(world_tile_to_chunk_tile(tile).local)] = TILE_TYPE::WATER;
    }
};

constexpr u8 IDLE = 1, WALKING = 2, EATING = 3;

TEST_F(Animal_Update, TheFirstStepArmsTheThinkTimerFromOneDrawAndPublishesNothing) {
    for_each_type(Animal_Kinds{}, [&]<class Kind>() {
        for (u64 seed : {1ull, 77ull, 0xFFFFFFFFFFFFull}) {
            Kind* animal = animal_at<Kind>(HOME);
            const f32 r = draws_of(seed, 1)[0];
            update(animal, DT);
            EXPECT_EQ(animal->wander_think_timer, 1.0f + 2.0f * r) << kind_name<Kind>() << seed;
            EXPECT_GE(animal->wander_think_timer, 1.0f);
            EXPECT_LE(animal->wander_think_timer, 3.0f);
            EXPECT_EQ(static_cast<u8>(animal->state), IDLE);
            EXPECT_EQ(animal->entity.revision, 1u) << "nothing published";
        }
    });
    EXPECT_TRUE(group_a->committed_changes.changes.empty());
}

// The decision takes the timer, then x, then y from three fresh draws; the path found is the animal's, goal
// first, without the tile it stands on.
TEST_F(Animal_Update, AThinkThatRunsOutDrawsTimerThenTargetAndWalksAlongTheFoundPath) {
    for_each_type(Animal_Kinds{}, [&]<class Kind>() {
        for (u64 seed : {3ull, 4242ull, 99ull}) {
            Kind* animal = animal_at<Kind>(HOME);
            animal->wander_think_timer = DT / 2;
            const std::vector<f32> r = draws_of(seed, 3);
            const world_tile goal = world_to_tile(world_pos(
                animal->entity.p + make_vec2((r[1] * 20 - 10) * 32, (r[2] * 20 - 10) * 32)));
            const u64 revision = animal->entity.revision;
            update(animal, DT);
            EXPECT_EQ(animal->wander_think_timer, 1.0f + 2.0f * r[0]) << seed;
            if (goal == HOME) {
                EXPECT_EQ(static_cast<u8>(animal->state), IDLE);
                continue;
            }
            EXPECT_EQ(static_cast<u8>(animal->state), WALKING) << kind_name<Kind>() << seed;
            ASSERT_FALSE(animal->path.empty());
            EXPECT_EQ(animal->path.front(), goal);
            EXPECT_NE(animal->path.back(), HOME) << "the start tile is dropped";
            EXPECT_LE(std::llabs(animal->path.back().x - HOME.x), 1);
            EXPECT_LE(std::llabs(animal->path.back().y - HOME.y), 1);
            EXPECT_EQ(animal->entity.revision, revision + 1) << "the state change is published once";
        }
    });
}

// A target on the animal's own tile or on water is no walk: the animal thinks again after a new timer and
// publishes nothing. Far out, the offset vanishes in the position's precision, so every draw is its own
// tile, in a chunk nobody loaded.
TEST_F(Animal_Update, ATargetOnItsOwnTileOrOnWaterKeepsItIdleAndSilent) {
    // Chunk (0, 0) is water but for the tile the animal stands on.
    const struct {
        const char* what;
        world_pos p;
        bool flood;
    } cases[] = {
        {"island in water", tile_to_world_center(HOME), true},
        {"at the farthest reachable position", world_pos(9007199254740992.0f, 9007199254740992.0f), false},
    };
    for (const auto& c : cases) {
        if (c.flood) {
            for (s64 x = 0; x < 32; ++x)
                for (s64 y = 0; y < 32; ++y)
                    if (!(world_tile(x, y) == HOME)) water_on(world_tile(x, y));
        }
        for_each_type(Animal_Kinds{}, [&]<class Kind>() {
            Kind* animal = animal_at<Kind>(HOME);
            animal->entity.p = c.p;
            animal->target_p = c.p;
            seed_thread_random(5);
            f32 lowest = 10;
            for (int n = 0; n < 240 * 20; ++n) {
                update(animal, DT);
                lowest = std::min(lowest, animal->wander_think_timer);
            }
            EXPECT_EQ(static_cast<u8>(animal->state), IDLE) << c.what << " " << kind_name<Kind>();
            EXPECT_TRUE(animal->path.empty());
            EXPECT_EQ(animal->entity.revision, 1u) << c.what;
            EXPECT_GT(animal->wander_think_timer, 0.0f);
            EXPECT_LE(animal->wander_think_timer, 3.0f);
            EXPECT_LT(lowest, 0.1f) << "the timer ran out and was armed again: " << c.what;
        });
    }
}

// Inside a ring of water no target outside it can be reached: the walk starts without a path and ends where
// the animal stands, whatever its stale target (a rest before, or the (0, 0) of a fresh record).
TEST_F(Animal_Update, AnUnreachableTargetWalksWithoutAPathAndGrazesInPlace) {
    for (s64 dx = -1; dx <= 1; ++dx)
        for (s64 dy = -1; dy <= 1; ++dy)
            if (dx != 0 || dy != 0) water_on(world_tile(HOME.x + dx, HOME.y + dy));
    const struct {
        const char* what;
        bool fresh;
    } cases[] = {{"rested before", false}, {"fresh record", true}};
    for (const auto& c : cases) {
        for_each_type(Animal_Kinds{}, [&]<class Kind>() {
            Kind* animal = animal_at<Kind>(HOME);
            if (c.fresh) animal->target_p = {};
            const world_pos here = animal->entity.p;
            seed_thread_random(11);
            // Think until a target outside the ring is drawn.
            ASSERT_GT(steps_until(animal, WALKING, 240 * 60), 0) << c.what;
            EXPECT_TRUE(animal->path.empty()) << c.what;
            EXPECT_EQ(steps_until(animal, EATING, 1), 1) << c.what << " " << kind_name<Kind>();
            EXPECT_EQ(animal->entity.p, here);
            EXPECT_EQ(animal->target_p, here);
            EXPECT_EQ(animal->entity.v, vec2{});
        });
    }
}

TEST_F(Animal_Update, AWallOnTheNextTileEndsTheWalkInThatStep) {
    const world_tile next(HOME.x + 1, HOME.y);
    const struct {
        const char* what;
        bool with_path;
        world_tile wall;
    } cases[] = {
        {"on the next path tile", true, next},
        {"on the target's tile without a path", false, world_tile(HOME.x + 3, HOME.y + 3)},
    };
    for (const auto& c : cases) {
        wall_on(c.wall);
        for_each_type(Animal_Kinds{}, [&]<class Kind>() {
            Kind* animal = animal_at<Kind>(HOME);
            animal->state = state_of<Kind>(WALKING);
            animal->entity.v = make_vec2(20, 0);
            animal->entity.a = make_vec2(5, 5);
            if (c.with_path) {
                animal->path = {world_tile(HOME.x + 3, HOME.y), world_tile(HOME.x + 2, HOME.y), next};
            } else {
                animal->target_p = tile_to_world_center(c.wall);
            }
            update(animal, DT);
            EXPECT_EQ(static_cast<u8>(animal->state), IDLE) << c.what << " " << kind_name<Kind>();
            EXPECT_TRUE(animal->path.empty());
            EXPECT_EQ(animal->path.capacity(), 0u) << "its storage is released";
            EXPECT_EQ(animal->entity.v, vec2{});
            EXPECT_EQ(animal->entity.a, vec2{});
            EXPECT_EQ(animal->target_p, animal->entity.p);
            EXPECT_EQ(animal->entity.revision, 2u) << "one UPDATE";
        });
    }
}

// A walk that has gone some steps towards a tile stops at the first step after the world changed under it,
// not only when the change was there before it set out.
TEST_F(Animal_Update, AWalkUnderWayStopsAtTheFirstStepAfterItsWayIsClosed) {
    // The east edge of chunk (0, 0); its neighbour (1, 0) is grass, loaded and in no group.
    const world_tile edge(31, HOME.y);
    const world_tile beyond(32, HOME.y);
    const struct {
        const char* what;
        world_tile from;
        bool with_path;
        world_tile towards;
        bool remove_chunk_beyond;
    } cases[] = {
        {"a wall on the next path tile", HOME, true, world_tile(HOME.x + 1, HOME.y), false},
        {"a wall on the target's tile without a path", HOME, false, world_tile(HOME.x + 3, HOME.y), false},
        {"the chunk of the next tile unloaded", edge, true, beyond, true},
    };
    for (const auto& c : cases) {
        for_each_type(Animal_Kinds{}, [&]<class Kind>() {
            SCOPED_TRACE(std::string(c.what) + " " + kind_name<Kind>());
            Chunk* neighbour = init_chunk(world_tile_to_chunk_key(beyond));
            ASSERT_NE(neighbour, nullptr);
            neighbour->tiles.fill(TILE_TYPE::GRASS);
            neighbour->generation_state = ChunkGenerationState::READY;
            Kind* animal = animal_at<Kind>(c.from);
            animal->state = state_of<Kind>(WALKING);
            if (c.with_path) {
                animal->path = {world_tile(c.towards.x + 5, c.towards.y), c.towards};
            } else {
                // Without a path it coasts: fast enough to be still moving after the steps below.
                animal->target_p = tile_to_world_center(c.towards);
                animal->entity.v = make_vec2(20, 0);
            }
            // Well short of the next tile's centre, so that every step heads for the same tile.
            for (int step = 0; step < 4; ++step) {
                update(animal, DT);
                ASSERT_EQ(static_cast<u8>(animal->state), WALKING) << "step " << step;
            }
            if (c.remove_chunk_beyond) {
                ASSERT_TRUE(remove_chunk(world_tile_to_chunk_key(beyond)));
            } else {
                wall_on(c.towards);
            }
            update(animal, DT);
            EXPECT_EQ(static_cast<u8>(animal->state), IDLE);
            EXPECT_TRUE(animal->path.empty());
            EXPECT_EQ(animal->target_p, animal->entity.p);
            // The next case starts from an open way.
            if (!c.remove_chunk_beyond) {
                ASSERT_TRUE(remove_block_from_world(c.towards, 9000 + static_cast<block_id>(c.towards.x * 64 + c.towards.y)));
            }
            if (get_chunk(beyond)) {
                ASSERT_TRUE(remove_chunk(world_tile_to_chunk_key(beyond)));
            }
        });
    }
}

TEST_F(Animal_Update, GrazingLastsFiveUnitsAtItsSpeedAndStartsAgainAtFive) {
    const struct {
        f32 speed;
        s64 steps;  // 240 a second
    } cases[] = {{1.0f, 1200}, {2.0f, 600}, {0.5f, 2400}};
    for (const auto& c : cases) {
        for_each_type(Animal_Kinds{}, [&]<class Kind>() {
            Kind* animal = animal_at<Kind>(HOME);
            animal->state = state_of<Kind>(EATING);
            animal->eatingspeed = c.speed;
            for (int round = 0; round < 2; ++round) {
                const u64 revision = animal->entity.revision;
                const s64 steps = steps_until(animal, IDLE, 10000);
                EXPECT_NEAR(static_cast<f64>(steps), static_cast<f64>(c.steps), 1.0) << c.speed << " " << kind_name<Kind>();
                EXPECT_EQ(animal->eatingtimer, 5.0f);
                EXPECT_EQ(animal->entity.revision, revision + static_cast<u64>(steps)) << "every grazing step is published";
                animal->state = state_of<Kind>(EATING);
            }
        });
    }
}

// What one step publishes: a step that only counts the think timer down publishes nothing, a step that
// moves or grazes one UPDATE.
TEST_F(Animal_Update, OnlyAStepThatChangesWhatIsSeenIsPublished) {
    const struct {
        const char* what;
        u8 state;
        f32 timer;
        bool path;
        u64 records;
    } cases[] = {
        {"arming", IDLE, -1.0f, false, 0},
        {"counting down", IDLE, 2.0f, false, 0},
        {"walking", WALKING, 2.0f, true, 1},
        {"grazing", EATING, 2.0f, false, 1},
    };
    for (const auto& c : cases) {
        for_each_type(Animal_Kinds{}, [&]<class Kind>() {
            Kind* animal = animal_at<Kind>(HOME);
            animal->state = state_of<Kind>(c.state);
            animal->wander_think_timer = c.timer;
            if (c.path) animal->path = {world_tile(HOME.x + 2, HOME.y), world_tile(HOME.x + 1, HOME.y)};
            update(animal, DT);
            EXPECT_EQ(animal->entity.revision, 1 + c.records) << c.what << " " << kind_name<Kind>();
        });
    }
    EXPECT_EQ(group_a->committed_changes.changes.size(), 4u) << "one entry for each published animal";
}

TEST_F(Animal_Update, ACowAndAPigFromOneSeedWalkAlike) {
    Cow* cow = animal_at<Cow>(HOME);
    Pig* pig = animal_at<Pig>(HOME);
    std::vector<std::pair<world_pos, u8>> cow_track, pig_track;
    seed_thread_random(2024);
    for (int n = 0; n < 240 * 30; ++n) {
        update(cow, DT);
        cow_track.push_back({cow->entity.p, static_cast<u8>(cow->state)});
    }
    seed_thread_random(2024);
    for (int n = 0; n < 240 * 30; ++n) {
        update(pig, DT);
        pig_track.push_back({pig->entity.p, static_cast<u8>(pig->state)});
    }
    ASSERT_EQ(cow_track.size(), pig_track.size());
    bool walked = false, grazed = false;
    for (std::size_t i = 0; i < cow_track.size(); ++i) {
        ASSERT_EQ(cow_track[i].first, pig_track[i].first) << i;
        ASSERT_EQ(cow_track[i].second, pig_track[i].second) << i;
        walked |= cow_track[i].second == WALKING;
        grazed |= cow_track[i].second == EATING;
    }
    EXPECT_TRUE(walked && grazed) << "thirty seconds hold a walk and a graze";
    EXPECT_NE(cow->entity.p, tile_to_world_center(HOME));
}

TEST_F(Animal_Update, TheDomainStateIsWhatIsPublishedAndNothingElse) {
    const struct {
        const char* what;
        void (*change)(Pig*);
        bool changed;
    } cases[] = {
        {"path", [](Pig* p) { p->path.push_back(world_tile(1, 1)); }, false},
        {"think timer", [](Pig* p) { p->wander_think_timer = 2.5f; }, false},
        {"behaviour", [](Pig* p) { p->behaviour = reinterpret_cast<BehaviourNode*>(p); }, false},
        {"revision", [](Pig* p) { p->entity.revision = 9; }, false},
        {"carried slots", [](Pig* p) { p->entity.item_slots.slots.push_back({}); }, false},
        {"position", [](Pig* p) { p->entity.p.x += 0.001f; }, true},
        {"velocity", [](Pig* p) { p->entity.v.y = 1; }, true},
        {"acceleration", [](Pig* p) { p->entity.a.x = -1; }, true},
        {"health", [](Pig* p) { p->entity.health -= 1; }, true},
        {"owner", [](Pig* p) { p->entity.owner_id = 4; }, true},
        {"lifecycle", [](Pig* p) { p->entity.lifecycle_state = ENTITY_STATE::DESTROYED; }, true},
        {"target", [](Pig* p) { p->target_p.y = 3; }, true},
        {"state", [](Pig* p) { p->state = PIG_STATE::EATING; }, true},
        {"eating speed", [](Pig* p) { p->eatingspeed = 2; }, true},
        {"eating timer", [](Pig* p) { p->eatingtimer = 4.99f; }, true},
    };
    for (const auto& c : cases) {
        Pig before{};
        init(&before, 7, 0, world_pos(10, 10));
        Pig after = before;
        c.change(&after);
        EXPECT_EQ(pig_domain_state_changed(before, after), c.changed) << c.what;
        Cow cow_before{};
        init(&cow_before, 7, 0, world_pos(10, 10));
        Cow cow_after = cow_before;
        cow_after.entity = after.entity;
        cow_after.entity.entity_type = cow_before.entity.entity_type;
        cow_after.entity.health += cow_before.entity.health - before.entity.health;  // the kinds start apart
        cow_after.target_p = after.target_p;
        cow_after.state = static_cast<COW_STATE>(after.state);
        cow_after.eatingspeed = after.eatingspeed;
        cow_after.eatingtimer = after.eatingtimer;
        EXPECT_EQ(cow_domain_state_changed(cow_before, cow_after), c.changed) << "cow: " << c.what;
    }
    Pig nan_timer{};
    nan_timer.eatingtimer = std::nanf("");
    EXPECT_FALSE(pig_domain_state_changed(nan_timer, nan_timer)) << "the timers compare less or greater";
}

// Steering aims at a tile's centre: a waypoint is let go within 0.2 of it, and a walk ends there.
TEST_F(Animal_Update, AnimalsSteerToTileCentresAndLetAWaypointGoWithinPointTwo) {
    const world_tile next(HOME.x + 1, HOME.y);
    const struct {
        f32 off;
        bool dropped;
    } cases[] = {{0.19f, true}, {0.2f, false}, {0.05f, true}};
    for (const auto& c : cases) {
        for_each_type(Animal_Kinds{}, [&]<class Kind>() {
            Kind* animal = animal_at<Kind>(HOME);
            animal->state = state_of<Kind>(WALKING);
            animal->path = {world_tile(HOME.x + 2, HOME.y), next};
            animal->entity.p = world_pos(tile_to_world_center(next) - make_vec2(c.off, 0));
            animal->entity.a = make_vec2(40, 80);
            update(animal, DT);
            EXPECT_EQ(animal->target_p, tile_to_world_center(next)) << c.off;
            EXPECT_EQ(animal->path.size(), c.dropped ? 1u : 2u) << c.off << " " << kind_name<Kind>();
            if (c.dropped) {
                EXPECT_EQ(animal->entity.a, make_vec2(1, 2)) << "a / 40, nothing else moves";
            }
        });
    }
    // A whole walk ends resting near the goal tile's centre, not at a corner shared with three other tiles.
    for_each_type(Animal_Kinds{}, [&]<class Kind>() {
        Kind* animal = animal_at<Kind>(HOME);
        animal->state = state_of<Kind>(WALKING);
        animal->path = {world_tile(HOME.x + 3, HOME.y + 2), world_tile(HOME.x + 2, HOME.y + 1), next};
        ASSERT_GT(steps_until(animal, EATING, 240 * 10), 0);
        EXPECT_LT(distance(animal->entity.p, tile_to_world_center(world_tile(HOME.x + 3, HOME.y + 2))), 0.5f);
        EXPECT_EQ(world_to_tile(animal->entity.p), world_tile(HOME.x + 3, HOME.y + 2));
    });
}

// Without a path only coasting is left: an animal that comes to rest short of its target (0.15 off, or
// restored mid-walk with its target far away) has arrived; it does not stay WALKING for ever.
TEST_F(Animal_Update, AWalkWithoutAPathEndsOnceTheAnimalComesToRest) {
    const struct {
        const char* what;
        vec2 offset;  // of the target from the animal
        vec2 v;
        s64 most_steps;
    } cases[] = {
        {"0.15 off, standing", make_vec2(0.15f, 0), make_vec2(0, 0), 1},
        {"far off, standing", make_vec2(200, 90), make_vec2(0, 0), 1},
        {"far off, still coasting", make_vec2(200, 90), make_vec2(30, 0), 20},
    };
    for (const auto& c : cases) {
        for_each_type(Animal_Kinds{}, [&]<class Kind>() {
            Kind* animal = animal_at<Kind>(HOME);
            animal->state = state_of<Kind>(WALKING);
            animal->entity.v = c.v;
            animal->target_p = world_pos(animal->entity.p + c.offset);
            const s64 steps = steps_until(animal, EATING, 240);
            EXPECT_GT(steps, 0) << c.what << " " << kind_name<Kind>();
            EXPECT_LE(steps, c.most_steps) << c.what;
            EXPECT_EQ(animal->target_p, animal->entity.p) << c.what;
            EXPECT_EQ(animal->entity.v, vec2{});
        });
    }
}

// At the edge of the world a client can reach (chunk keys below 2^14 in magnitude, some 2^24 world units,
// where a step's movement is below the position's precision), and far beyond it, an animal neither crashes
// nor publishes every step, whether its chunk is loaded or not.
TEST_F(Animal_Update, AnAnimalAtTheFarthestReachableKeyNeitherCrashesNorPublishesEveryStep) {
    constexpr s64 EDGE = (s64(1) << 14) - 1;
    Test_World::grass_chunk_in_a_group(chunk_key(EDGE, EDGE));
    const struct {
        const char* what;
        world_pos p;
    } cases[] = {
        {"in a loaded chunk at the edge", tile_to_world_center(chunk_tile_to_world_tile(chunk_key(EDGE, EDGE), {16, 16}))},
        {"in an unloaded chunk at the edge", tile_to_world_center(chunk_tile_to_world_tile(chunk_key(-EDGE, EDGE), {3, 30}))},
        {"at 2^53", world_pos(-9007199254740992.0f, 9007199254740992.0f)},
    };
    constexpr int STEPS = 240 * 20;
    for (const auto& c : cases) {
        for_each_type(Animal_Kinds{}, [&]<class Kind>() {
            Kind* animal = animal_at<Kind>(HOME);
            animal->entity.p = c.p;
            animal->target_p = c.p;
            seed_thread_random(8);
            for (int n = 0; n < STEPS; ++n) update(animal, DT);
            EXPECT_LT(animal->entity.revision, static_cast<u64>(STEPS / 2)) << c.what << " " << kind_name<Kind>();
            EXPECT_TRUE(std::isfinite(animal->entity.p.x) && std::isfinite(animal->entity.v.x)) << c.what;
        });
    }
}

TEST_F(Animal_Update, SpawnShortcutsAndTheUpdateTableReachTheKindsRule) {
    const EntitySpawnResult cow = spawn_cow(0, tile_to_world_center(HOME));
    const EntitySpawnResult pig = spawn_pig(3, tile_to_world_center(HOME));
    ASSERT_TRUE(cow.ok && pig.ok);
    EXPECT_EQ(get_entity(cow.id)->entity_type, type_of<Cow>());
    EXPECT_EQ(get_entity(pig.id)->entity_type, type_of<Pig>());
    EXPECT_EQ(get_entity(pig.id)->owner_id, 3u);

    ChunkGroupUpdateTable table{};
    install_animal_updates(&table);
    EXPECT_EQ(table.entities[static_cast<std::size_t>(ENTITY_TYPE::COW) - 1], update_cow_entity);
    EXPECT_EQ(table.entities[static_cast<std::size_t>(ENTITY_TYPE::PIG) - 1], update_pig_entity);
    EXPECT_EQ(table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1], nullptr);
    Cow* stored = reinterpret_cast<Cow*>(get_entity(cow.id));
    stored->state = COW_STATE::EATING;
    table.entities[static_cast<std::size_t>(ENTITY_TYPE::COW) - 1](&stored->entity, DT);
    EXPECT_EQ(stored->eatingtimer, 5.0f - DT);
    EXPECT_EQ(stored->entity.revision, 2u);
}

}  // namespace
