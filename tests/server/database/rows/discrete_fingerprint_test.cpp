// The fingerprint that tells the frame flush whether a row changed in more than its continuous values.

#include "targets/server/database/rows/db_discrete_fingerprint.h"

#include "game/entity/animals.h"
#include "game/entity/fobble.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Discrete_Fingerprint, OnlyTheContinuousMembersOfTheTopLevelObjectAreLeftOut) {
    struct Case {
        const char* what;
        std::string_view before;
        std::string_view after;
        bool same;
    };
    const Case cases[] = {
        {"a continuous number", R"({"state": "IDLE", "eatingtimer": 4.5})", R"({"state": "IDLE", "eatingtimer": 1.25})", true},
        {"a continuous object with commas inside", "{\n\t\"target_p\": {\n\t\t\"x\": 1,\n\t\t\"y\": 2\n\t},\n\t\"state\": \"IDLE\"\n}",
         "{\n\t\"target_p\": {\n\t\t\"x\": 7,\n\t\t\"y\": 9\n\t},\n\t\"state\": \"IDLE\"\n}", true},
        {"the last member continuous", R"({"wheatstate": "GROWING", "growthprogress": 0.1})",
         R"({"wheatstate": "GROWING", "growthprogress": 0.9})", true},
        {"a discrete member", R"({"state": "IDLE", "eatingtimer": 4.5})", R"({"state": "EATING", "eatingtimer": 4.5})", false},
        {"a discrete member beside a continuous one", R"({"hunger": 3, "name": "Ada"})", R"({"hunger": 4, "name": "Bo"})", false},
        {"a continuous name nested in a discrete member", R"({"inner": {"hunger": 1}})", R"({"inner": {"hunger": 2}})", false},
        {"a continuous name inside a string value", R"({"name": "hunger\", 1"})", R"({"name": "hunger\", 2"})", false},
        {"brackets inside a string value", R"({"name": "}{,", "hunger": 1})", R"({"name": "}{,", "hunger": 2})", true},
        {"text that is no object is taken whole", R"({"hunger": 1)", R"({"hunger": 2)", false},
        {"an empty object", "{}", "{}", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.same, db_json_discrete_fingerprint(c.before, 7) == db_json_discrete_fingerprint(c.after, 7)) << c.what;
        EXPECT_NE(0u, db_json_discrete_fingerprint(c.before, 7)) << c.what;
    }
}

TEST(Discrete_Fingerprint, ACreatureKeepsItsFingerprintWhileItOnlyMoves) {
    Cow cow{};
    cow.entity.id = 4;
    cow.entity.owner_id = 9;
    const u64 still = db_entity_discrete_fingerprint(&cow.entity);

    cow.entity.p = {40.5f, 12.25f};
    cow.entity.v = {1.0f, 0.0f};
    cow.target_p = {41.0f, 12.0f};
    cow.eatingtimer = 0.5f;
    EXPECT_EQ(still, db_entity_discrete_fingerprint(&cow.entity));

    struct Change {
        const char* what;
        void (*apply)(Cow&);
    };
    const Change changes[] = {
        {"state", [](Cow& c) { c.state = COW_STATE::EATING; }},
        {"owner", [](Cow& c) { c.entity.owner_id = 10; }},
        {"health", [](Cow& c) { c.entity.health = 3; }},
        {"kind", [](Cow& c) { c.entity.entity_type = type_of<Pig>(); }},
    };
    for (const Change& change : changes) {
        Cow changed = cow;
        change.apply(changed);
        EXPECT_NE(still, db_entity_discrete_fingerprint(&changed.entity)) << change.what;
    }

    Fobble fobble{};
    const u64 fed = db_entity_discrete_fingerprint(&fobble.entity);
    fobble.hunger += 5;
    EXPECT_EQ(fed, db_entity_discrete_fingerprint(&fobble.entity));
}

}  // namespace
