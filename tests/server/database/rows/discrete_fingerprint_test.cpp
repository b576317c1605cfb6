// The fingerprint that tells the frame flush whether a row changed in more than its continuous values.

#include "targets/server/database/rows/db_discrete_fingerprint.h"

#include "game/object/records/animals.h"
#include "game/object/records/fobble.h"
#include "game/object/specialization_json.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Both texts go in with the same second argument, 7, so only the text can make the two
// fingerprints differ.
TEST(Discrete_Fingerprint, OnlyTheContinuousMembersOfTheTopLevelObjectAreLeftOut) {
    struct Case {
        const char* what;
        std::string_view before;
        std::string_view after;
        bool same;
    };
    // hunger is left out at the top level, but counts when it sits inside inner or when the
    // closing brace is missing. The name hunger\", 1 holds an escaped quote: a scan that ended the
    // string there would misread the rest of the value. The value }{, checks that brackets and
    // commas in a string do not upset the nesting, so the hunger after it is still recognised as a
    // top-level member.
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
        // The result must be nonzero even for an empty object and for text that is no object.
        EXPECT_NE(0u, db_json_discrete_fingerprint(c.before, 7)) << c.what;
    }
}

TEST(Discrete_Fingerprint, ACreatureKeepsItsFingerprintWhileItOnlyMoves) {
    Cow cow{};
    cow.entity.id = 4;
    cow.entity.owner_id = 9;
    // Taken before the cow gets a position, speed, target or timer, so the comparison below covers
    // all four at once.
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
        // Each change starts from a fresh copy of the moved cow, so a difference from the baseline
        // comes from that change alone.
        Cow changed = cow;
        change.apply(changed);
        EXPECT_NE(still, db_entity_discrete_fingerprint(&changed.entity)) << change.what;
    }

    Fobble fobble{};
    const u64 fed = db_entity_discrete_fingerprint(&fobble.entity);
    fobble.hunger += 5;
    EXPECT_EQ(fed, db_entity_discrete_fingerprint(&fobble.entity));
}

// The creature's fingerprint comes from its members, not from its text: two creatures it tells apart must be
// those whose rows' discrete parts differ, as the text without its continuous members shows them.
TEST(Discrete_Fingerprint, ACreatureIsToldApartExactlyWhereItsStoredTextIs) {
    // The reference: the creature's specialization is written out as JSON and goes through the
    // text fingerprint, which drops the continuous members.
    const auto text_fingerprint = [](const Entity* creature) {
        return db_json_discrete_fingerprint(entity_specialization_to_json(creature), 7);
    };
    struct Change {
        const char* what;
        void (*apply)(Fobble&);
    };
    // Some entries matter as pairs. "Ad" has the length of "Bo", not of "Ada", so that pair
    // differs in letters only. mining and agility both become 4, so a fingerprint that mixed
    // values without regard to their member could confuse them.
    const Change changes[] = {
        {"nothing", [](Fobble&) {}},
        {"a continuous member", [](Fobble& f) { f.hunger += 2.5f; }},
        {"the walk target", [](Fobble& f) { f.target_p = {3.0f, 4.0f}; }},
        {"a member the text leaves out", [](Fobble& f) { f.path.push_back({1, 2}); }},
        {"a name", [](Fobble& f) { f.name = "Bo"; }},
        {"a name of the same length", [](Fobble& f) { f.name = "Ad"; }},
        {"a member of a nested record", [](Fobble& f) { f.abilities.mining = 4; }},
        {"a neighbouring member of it", [](Fobble& f) { f.abilities.agility = 4; }},
        {"the speed", [](Fobble& f) { f.speed += 1.0f; }},
        {"the tool", [](Fobble& f) { f.equipped_tool_id = 12; }},
        {"the selection", [](Fobble& f) { f.selected = !f.selected; }},
    };
    Fobble base{};
    base.entity.entity_type = type_of<Fobble>();
    base.name = "Ada";
    // The 11 changes give 121 ordered pairs. Where both sides get the same change, a and b are
    // still separate objects with their own name and path, so hashing an address instead of the
    // contents would show up here.
    for (const Change& first : changes) {
        for (const Change& second : changes) {
            Fobble a = base;
            Fobble b = base;
            first.apply(a);
            second.apply(b);
            // The expectation is computed, not listed: equal texts demand equal fingerprints and
            // different texts demand different ones, so a new change needs no expected result of
            // its own.
            const bool same_text = text_fingerprint(&a.entity) == text_fingerprint(&b.entity);
            EXPECT_EQ(same_text, db_entity_discrete_fingerprint(&a.entity) == db_entity_discrete_fingerprint(&b.entity))
                << first.what << " / " << second.what;
        }
    }

    Cow grazing{};
    grazing.entity.entity_type = type_of<Cow>();
    Cow walking = grazing;
    walking.eatingtimer = 0.25f;
    walking.target_p = {8.0f, 1.0f};
    EXPECT_EQ(db_entity_discrete_fingerprint(&grazing.entity), db_entity_discrete_fingerprint(&walking.entity));
    // eatingspeed is discrete although eatingtimer beside it is continuous; the timer and target
    // set above stay different, so the speed alone must tell the two cows apart.
    walking.eatingspeed += 1.0f;
    EXPECT_NE(db_entity_discrete_fingerprint(&grazing.entity), db_entity_discrete_fingerprint(&walking.entity));
}

}  // namespace
