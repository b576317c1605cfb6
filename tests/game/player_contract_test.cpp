// Liege-and-vassal contracts: the proposal's checks in order (each refusal takes no id and records
// nothing), the terms kept, acceptance with supersession and the cycle test, rejection and breaking, the
// lookups through the table's indexes, the world reset, and the command executor's results.

#include "game/player/authoritative_players.h"
#include "game/player/world_budgets.h"
#include "game/player_contract/player_contract_committed_change_recorders.h"
#include "game/player_contract/player_contract_ids.h"
#include "game/player_contract/player_contract_operations.h"
#include "game/player_contract/player_contract_table.h"
#include "game/simulation/authoritative_contract_command.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using enum CONTRACT_STATUS;
constexpr CommittedWorldOperation CREATE = CommittedWorldOperation::CREATE;
constexpr CommittedWorldOperation UPDATE = CommittedWorldOperation::UPDATE;

struct Contracts : testing::Test {
    void SetUp() override {
        reset_player_contract_authoritative_runtime();
        reset_authoritative_host();
        for (player_id id : {1, 2, 3, 4}) {
            Player player;
            init_player_defaults(&player);
            player.id = id;
            authoritative_players.emplace(id, std::move(player));
        }
    }
    void TearDown() override {
        reset_player_contract_authoritative_runtime();
        reset_authoritative_host();
        deinit_authoritative_players();
    }

    static PlayerContractTerm term(std::string_view text, s64 value = 0) {
        PlayerContractTerm made{};
        made.kind = CONTRACT_TERM_KIND::TRIBUTE;
        made.value_a = value;
        made.value_b = -value;
        player_contract_set_term_text(&made, text);
        return made;
    }

    // Proposes and, when given an acceptor, accepts; the journal is cleared afterwards.
    static player_contract_id made(player_id proposer, player_id liege, player_id vassal, player_id acceptor = 0,
                                   player_contract_id supersedes = 0) {
        const PlayerContract* contract = authoritative_propose_player_contract(proposer, liege, vassal, {}, supersedes);
        EXPECT_NE(nullptr, contract);
        if (!contract) return 0;
        const player_contract_id id = contract->id;
        if (acceptor != 0) {
            EXPECT_TRUE(authoritative_accept_player_contract(acceptor, id));
        }
        clear_journal();
        return id;
    }

    static std::vector<CommittedWorldChange> journal() {
        settle_committed_change_journal(&authoritative_host.committed_changes);
        return authoritative_host.committed_changes.changes;
    }
    static void clear_journal() { clear_committed_change_journal(&authoritative_host.committed_changes); }
    static CONTRACT_STATUS status_of(player_contract_id id) { return get_player_contract(id)->status; }
};

TEST_F(Contracts, EachProposalRefusalTakesNoIdAndRecordsNothing) {
    const player_contract_id active_1_2 = made(1, 1, 2, 2);    // 1 is 2's liege
    const player_contract_id pending_3_4 = made(3, 3, 4);      // pending 3 over 4
    const player_contract_id active_4_3 = made(4, 4, 1, 1);    // 4 is 1's liege
    struct Case {
        const char* name;
        player_id proposer, liege, vassal;
        player_contract_id supersedes;
        std::string text = "ok";
    };
    const Case cases[] = {
        {"proposer 0", 0, 3, 2, 0},
        {"liege 0", 3, 0, 3, 0},
        {"vassal 0", 3, 3, 0, 0},
        {"liege is vassal", 3, 3, 3, 0},
        {"proposer not a player", 9, 9, 3, 0},
        {"liege not a player", 3, 9, 3, 0},
        {"vassal not a player", 3, 3, 9, 0},
        {"proposer neither party", 1, 3, 4, 0},
        {"pending duplicate", 4, 3, 4, 0},
        {"vassal already has a liege", 3, 3, 2, 0},
        {"superseded contract missing", 1, 1, 2, 99},
        {"superseded contract only pending", 3, 4, 3, pending_3_4},
        {"superseded contract of another liege", 3, 3, 2, active_1_2},
        {"superseded contract of another vassal", 4, 4, 3, active_4_3},
        {"term text with a NUL", 3, 4, 3, 0, std::string("a\0b", 3)},
        {"term text not UTF-8", 3, 4, 3, 0, "caf\xC3("},
        {"term text overlong", 3, 4, 3, 0, "\xC0\x80"},
        {"term text a surrogate", 3, 4, 3, 0, "\xED\xA0\x80"},
    };
    const s64 next_id = next_player_contract_id.load();
    const std::size_t stored = player_contracts.size();
    for (const Case& c : cases) {
        const PlayerContractTerm terms[] = {term("fine"), term(c.text)};
        EXPECT_EQ(nullptr, authoritative_propose_player_contract(c.proposer, c.liege, c.vassal, terms, c.supersedes))
            << c.name;
        EXPECT_EQ(next_id, next_player_contract_id.load()) << c.name;
        EXPECT_EQ(stored, player_contracts.size()) << c.name;
        EXPECT_TRUE(journal().empty()) << c.name;
    }

    // The same pairs where each check passes: roles swapped beside a pending one, and an active contract
    // named as the one superseded. UTF-8 of every length is kept.
    const PlayerContractTerm kept[] = {term("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\x84")};
    const PlayerContract* swapped = authoritative_propose_player_contract(4, 4, 3, kept, 0);
    ASSERT_NE(nullptr, swapped);
    EXPECT_EQ(PENDING, swapped->status);
    EXPECT_EQ(static_cast<player_contract_id>(next_id), swapped->id);
    const PlayerContract* superseding = authoritative_propose_player_contract(2, 1, 2, {}, active_1_2);
    ASSERT_NE(nullptr, superseding);
    EXPECT_EQ(active_1_2, superseding->supersedes_contract_id);
    EXPECT_EQ(2u, superseding->proposed_by);
    EXPECT_EQ((std::vector<CommittedWorldChange>{{CommittedWorldObjectKind::PLAYER_CONTRACT, CREATE, swapped->id, 6, 0},
                                                 {CommittedWorldObjectKind::PLAYER_CONTRACT, CREATE, superseding->id, 7, 0}}),
              journal());
}

TEST_F(Contracts, TheFirstSixteenTermsAreCopiedWholeWithTheirLengthsClamped) {
    std::vector<PlayerContractTerm> terms;
    for (int i = 0; i < 20; ++i) terms.push_back(term("t" + std::to_string(i), i + 1));
    // Lengths past the array or below zero: the bytes are copied as sent, the length is held to 0..256.
    std::memset(terms[0].text, 'x', sizeof(terms[0].text));
    terms[0].text_length = 300;
    terms[1].text_length = -5;
    const PlayerContract* contract = authoritative_propose_player_contract(1, 1, 2, terms, 0);
    ASSERT_NE(nullptr, contract);
    EXPECT_EQ(16, contract->term_count);
    EXPECT_EQ(256, contract->terms[0].text_length);
    EXPECT_EQ(std::string(256, 'x'), player_contract_term_text(contract->terms[0]));
    EXPECT_EQ(0, contract->terms[1].text_length);
    EXPECT_EQ('t', contract->terms[1].text[0]) << "bytes past the length are kept as sent";
    for (int i = 2; i < 16; ++i) {
        EXPECT_EQ("t" + std::to_string(i), player_contract_term_text(contract->terms[i]));
        EXPECT_EQ(i + 1, contract->terms[i].value_a);
        EXPECT_EQ(-(i + 1), contract->terms[i].value_b);
        EXPECT_EQ(CONTRACT_TERM_KIND::TRIBUTE, contract->terms[i].kind);
    }

    const PlayerContractTerm two[] = {term("a"), term("b")};
    const PlayerContract* short_one = authoritative_propose_player_contract(3, 3, 4, two, 0);
    ASSERT_NE(nullptr, short_one);
    EXPECT_EQ(2, short_one->term_count);
    const PlayerContractTerm zero{};
    for (int i = 2; i < 16; ++i) EXPECT_EQ(0, std::memcmp(&zero, &short_one->terms[i], sizeof(zero))) << i;
}

TEST_F(Contracts, AcceptRejectAndBreakFollowTheLifeCycle) {
    const player_contract_id pending = made(1, 1, 2);
    struct Step {
        const char* name;
        bool (*operation)(player_id, player_contract_id);
        player_id actor;
        player_contract_id id;
        bool ok;
        CONTRACT_STATUS after;
    };
    const Step steps[] = {
        {"the proposer's own accept", authoritative_accept_player_contract, 1, pending, false, PENDING},
        {"an outsider's accept", authoritative_accept_player_contract, 3, pending, false, PENDING},
        {"player 0's accept", authoritative_accept_player_contract, 0, pending, false, PENDING},
        {"breaking a pending one", authoritative_break_player_contract, 2, pending, false, PENDING},
        {"accepting a missing one", authoritative_accept_player_contract, 2, 77, false, PENDING},
        {"the other party's accept", authoritative_accept_player_contract, 2, pending, true, ACTIVE},
        {"accepting twice", authoritative_accept_player_contract, 2, pending, false, ACTIVE},
        {"rejecting an active one", authoritative_reject_player_contract, 2, pending, false, ACTIVE},
        {"an outsider's break", authoritative_break_player_contract, 4, pending, false, ACTIVE},
        {"the vassal's break", authoritative_break_player_contract, 2, pending, true, BROKEN},
        {"breaking twice", authoritative_break_player_contract, 1, pending, false, BROKEN},
    };
    u64 revision = 2;  // the proposal took 1
    for (const Step& step : steps) {
        EXPECT_EQ(step.ok, step.operation(step.actor, step.id)) << step.name;
        EXPECT_EQ(step.after, status_of(pending)) << step.name;
        const std::vector<CommittedWorldChange> recorded = journal();
        if (step.ok) {
            EXPECT_EQ((std::vector<CommittedWorldChange>{{CommittedWorldObjectKind::PLAYER_CONTRACT, UPDATE, pending, revision++, 0}}),
                      recorded)
                << step.name;
        } else {
            EXPECT_TRUE(recorded.empty()) << step.name;
        }
        clear_journal();
    }

    // Rejection by either party, the proposer included (a withdrawal); the swapped pair may be pending at
    // the same time.
    const player_contract_id withdrawn = made(3, 3, 4);
    const player_contract_id swapped = made(3, 4, 3);
    EXPECT_FALSE(authoritative_reject_player_contract(1, withdrawn));
    EXPECT_TRUE(authoritative_reject_player_contract(3, withdrawn));
    EXPECT_TRUE(authoritative_reject_player_contract(4, swapped));
    EXPECT_EQ(REJECTED, status_of(withdrawn));
    EXPECT_EQ(REJECTED, status_of(swapped));
    // After the rejection the pair may propose again.
    EXPECT_NE(nullptr, authoritative_propose_player_contract(4, 3, 4, {}, 0));
}

// The forgetting of ended contracts, case by case. Player 1 first has `history` ended contracts with player
// 2 (h0 oldest): proposals of 2 over 1 that 1 turns down, each made and ended in a frame of its own (the
// journal emptied after it, as the frame's commit and publish do), after what `before` made; then `end`
// ends more. Each case names the contracts that must be gone (no longer in the table, recorded as DESTROY
// after the ends' own changes) and those that must stay, and how many ended contracts player 1 holds after
// (its own kept ones and those past its bound that another party keeps).
struct Forgetting_Story {
    std::vector<player_contract_id> history;
    std::map<std::string, player_contract_id> named;
    player_contract_id id(const std::string& name) const {
        if (name.size() > 1 && name[0] == 'h' && std::isdigit(static_cast<unsigned char>(name[1])))
            return history.at(std::stoul(name.substr(1)));
        return named.at(name);
    }
};

enum class Stored { NO, BEFORE_ENDS_WERE_ORDERED, NEWEST_END_FIRST };

struct Forgetting_Case {
    const char* name;
    std::size_t history;
    std::function<void(Forgetting_Story&)> before;  // before the history (so its contracts have lower ids)
    std::function<void(Forgetting_Story&)> end;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
    std::size_t ended_of_1;
    Stored stored = Stored::NO;  // the history read back as stored, no operation run on it
};

TEST_F(Contracts, AnEndedContractIsForgottenOnlyPastTheBoundOfEveryPartyNewestByItsEnd) {
    const std::size_t KEPT = PLAYER_ENDED_CONTRACTS_KEPT;
    auto nothing = [](Forgetting_Story&) {};
    // A proposal of 2 over 1, turned down by 1.
    auto turned_down = [](Forgetting_Story& story, const std::string& name) {
        const player_contract_id id = made(2, 2, 1);
        EXPECT_TRUE(authoritative_reject_player_contract(1, id));
        story.named[name] = id;
    };
    auto turned_down_in_frames = [&](Forgetting_Story& story, const std::string& name) {
        turned_down(story, name);
        clear_journal();
    };
    // `count` proposals turned down in one frame, as the history.
    auto in_one_frame = [&](Forgetting_Story& story, std::size_t count) {
        // Not through `made`, which empties the journal as a frame's end would.
        for (std::size_t i = 0; i < count; ++i) {
            const PlayerContract* proposal = authoritative_propose_player_contract(2, 2, 1, {}, 0);
            ASSERT_NE(nullptr, proposal);
            story.history.push_back(proposal->id);
            EXPECT_TRUE(authoritative_reject_player_contract(1, proposal->id));
        }
    };
    // 1 over 2 active with 2's renewal of it pending, then 1 breaks it: the renewal still names it.
    auto broken_with_renewal_pending = [](Forgetting_Story& story) {
        story.named["s"] = made(1, 1, 2, 2);
        story.named["p"] = made(2, 1, 2, 0, story.named["s"]);
        EXPECT_TRUE(authoritative_break_player_contract(1, story.named["s"]));
    };
    const Forgetting_Case cases[] = {
        {"up to the bound nothing goes", KEPT - 1, nothing, [&](Forgetting_Story& story) { turned_down(story, "new"); }, {},
         {"h0", "new"}, KEPT},
        {"past the bound of both parties the oldest end goes", KEPT, nothing,
         [&](Forgetting_Story& story) { turned_down(story, "new"); }, {"h0"}, {"h1", "new"}, KEPT},
        // 1 is past its bound; 2, which was away, still keeps h0 and finds it at its next login.
        {"one party past its bound forgets nothing the other party keeps", KEPT, nothing,
         [](Forgetting_Story& story) {
             story.named["b"] = made(1, 1, 3, 3);
             EXPECT_TRUE(authoritative_break_player_contract(3, story.named["b"]));
         },
         {}, {"h0", "b"}, KEPT + 1},
        {"the other party's end passes it too: then it goes", KEPT, nothing,
         [](Forgetting_Story& story) {
             story.named["b"] = made(1, 1, 3, 3);
             EXPECT_TRUE(authoritative_break_player_contract(3, story.named["b"]));
             clear_journal();
             story.named["w"] = made(2, 2, 4);
             EXPECT_TRUE(authoritative_reject_player_contract(4, story.named["w"]));
         },
         {"h0"}, {"h1", "b", "w"}, KEPT},
        {"the same the other way round: 2's end alone forgets nothing 1 keeps", KEPT, nothing,
         [](Forgetting_Story& story) {
             story.named["w"] = made(2, 2, 4);
             EXPECT_TRUE(authoritative_reject_player_contract(4, story.named["w"]));
         },
         {}, {"h0", "w"}, KEPT},
        {"a supersession counts: the renewed contract ends", KEPT, nothing,
         [](Forgetting_Story& story) {
             story.named["old"] = made(1, 1, 2, 2);
             story.named["renewal"] = made(2, 1, 2, 0, story.named["old"]);
             EXPECT_TRUE(authoritative_accept_player_contract(1, story.named["renewal"]));
         },
         {"h0"}, {"h1", "old", "renewal"}, KEPT},
        // Made before the history (the lowest id of all) and broken after it: the newest end, so it stays.
        {"newest is by the end: a contract broken late outlasts the proposals turned down before", KEPT,
         [](Forgetting_Story& story) { story.named["long"] = made(1, 1, 2, 2); },
         [](Forgetting_Story& story) { EXPECT_TRUE(authoritative_break_player_contract(2, story.named["long"])); },
         {"h0"}, {"long", "h1"}, KEPT},
        // Ends in one frame past both bounds: the first ones' changes are still to be handed on.
        {"ended earlier in the same frame stay", 0, nothing,
         [&](Forgetting_Story& story) { in_one_frame(story, KEPT + 2); }, {}, {"h0", "h1", "h33"}, KEPT + 2},
        {"and go at a party's next end in a later frame", 0, nothing,
         [&](Forgetting_Story& story) {
             in_one_frame(story, KEPT + 2);
             clear_journal();
             turned_down(story, "new");
         },
         {"h0", "h1", "h2"}, {"h3", "new"}, KEPT},
        {"the contract a pending proposal supersedes stays", KEPT, broken_with_renewal_pending,
         [&](Forgetting_Story& story) { turned_down(story, "new"); }, {"h0"}, {"s", "p", "h1", "new"}, KEPT + 1},
        {"and goes once no pending proposal names it", KEPT, broken_with_renewal_pending,
         [](Forgetting_Story& story) { EXPECT_TRUE(authoritative_reject_player_contract(1, story.named["p"])); },
         {"s", "h0"}, {"p", "h1"}, KEPT},
        // A world stored before ends were ordered: its ends count in id order, and the excess goes at once.
        {"a stored excess goes at a party's next end", KEPT + 8, nothing,
         [&](Forgetting_Story& story) { turned_down(story, "new"); },
         {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8"}, {"h9", "new"}, KEPT, Stored::BEFORE_ENDS_WERE_ORDERED},
        {"stored ends count by their stored order, not their ids", KEPT + 1, nothing,
         [&](Forgetting_Story& story) { turned_down(story, "new"); }, {"h32", "h31"}, {"h30", "h0", "new"}, KEPT,
         Stored::NEWEST_END_FIRST},
        {"an acceptance that ends nothing forgets nothing", KEPT + 1, nothing,
         [](Forgetting_Story& story) {
             story.named["a"] = made(1, 1, 4);
             EXPECT_TRUE(authoritative_accept_player_contract(4, story.named["a"]));
         },
         {}, {"h0", "a"}, KEPT + 1, Stored::BEFORE_ENDS_WERE_ORDERED},
    };
    for (const Forgetting_Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_player_contract_authoritative_runtime();
        clear_journal();
        Forgetting_Story story;
        c.before(story);
        clear_journal();
        for (std::size_t i = 0; i < c.history; ++i) {
            if (c.stored != Stored::NO) {
                PlayerContract stored{};
                stored.id = allocate_player_contract_id();
                stored.liege_id = 2;
                stored.vassal_id = 1;
                stored.proposed_by = 2;
                stored.status = i % 2 ? BROKEN : REJECTED;
                const player_contract_end_order order = c.stored == Stored::NEWEST_END_FIRST ? c.history - i : 0;
                ASSERT_NE(nullptr, insert_player_contract(stored, order));
                story.history.push_back(stored.id);
                continue;
            }
            turned_down_in_frames(story, "last");
            story.history.push_back(story.named["last"]);
        }
        story.named.erase("last");
        c.end(story);
        const std::vector<CommittedWorldChange> recorded = journal();
        for (const std::string& name : c.gone) {
            const player_contract_id id = story.id(name);
            EXPECT_EQ(nullptr, get_player_contract(id)) << name << " is gone";
            const auto destroy = std::find_if(recorded.begin(), recorded.end(), [&](const CommittedWorldChange& change) {
                return change.id == id && change.operation == CommittedWorldOperation::DESTROY;
            });
            ASSERT_NE(recorded.end(), destroy) << name << " recorded as DESTROY";
            // Every change the end itself made (the UPDATEs) comes before the first DESTROY.
            for (auto later = destroy; later != recorded.end(); ++later)
                EXPECT_EQ(CommittedWorldOperation::DESTROY, later->operation) << name;
            for (player_id party : {1, 2, 3, 4})
                for (const PlayerContract* contract : player_contracts_of(party)) EXPECT_NE(id, contract->id) << name << " listed";
        }
        for (const std::string& name : c.kept) EXPECT_NE(nullptr, get_player_contract(story.id(name))) << name << " stays";
        EXPECT_EQ(c.ended_of_1, ended_contracts_of(1).size());
        std::size_t destroyed = 0;
        for (const CommittedWorldChange& change : recorded) destroyed += change.operation == CommittedWorldOperation::DESTROY;
        EXPECT_EQ(c.gone.size(), destroyed) << "nothing else forgotten";
        // Every ended contract left is kept by one of its parties, or is one of the exceptions.
        for (const auto& [id, contract] : player_contracts) {
            if (!player_contract_ended(contract.status)) continue;
            bool kept = false;
            for (player_id party : {contract.liege_id, contract.vassal_id}) {
                const std::vector<player_contract_id> own = ended_contracts_kept_by(party);
                kept = kept || std::find(own.begin(), own.end(), id) != own.end();
            }
            // A stored excess waits for a party's next end (the one case that ends nothing).
            const bool waits = c.stored != Stored::NO && c.gone.empty();
            const bool exception = waits || player_contract_change_untold(id) || player_contract_superseded_by_pending(contract);
            EXPECT_TRUE(kept || exception) << id << " is kept by a party";
        }
        for (player_id party : {1, 2, 3, 4}) EXPECT_LE(ended_contracts_kept_by(party).size(), KEPT);
    }
}

// Each party's newest ended contracts by when they ended, what its login lists, and the end order a reload
// keeps: a contract's end order is taken when it ends, once, and read back as stored.
TEST_F(Contracts, EndsAreOrderedAsTheyHappenAndALoginListsThePlayersOwnNewest) {
    const player_contract_id long_standing = made(1, 1, 2, 2);
    std::vector<player_contract_id> turned;
    for (std::size_t i = 0; i < PLAYER_ENDED_CONTRACTS_KEPT; ++i) {
        turned.push_back(made(2, 2, 1));
        ASSERT_TRUE(authoritative_reject_player_contract(1, turned.back()));
        clear_journal();
    }
    const player_contract_id pending = made(3, 3, 1);
    EXPECT_EQ(0u, player_contract_end_order_of(long_standing)) << "in play";
    EXPECT_EQ(0u, player_contract_end_order_of(pending));
    ASSERT_TRUE(authoritative_break_player_contract(2, long_standing));
    clear_journal();
    const player_contract_end_order broke = player_contract_end_order_of(long_standing);
    EXPECT_GT(broke, player_contract_end_order_of(turned.back()));
    EXPECT_GT(player_contract_end_order_of(turned[1]), player_contract_end_order_of(turned[0]));
    EXPECT_EQ(nullptr, get_player_contract(turned[0])) << "past both parties' bounds";

    const std::vector<player_contract_id> kept_by_1 = ended_contracts_kept_by(1);
    ASSERT_EQ(PLAYER_ENDED_CONTRACTS_KEPT, kept_by_1.size());
    EXPECT_EQ(long_standing, kept_by_1.back()) << "the newest end, though the lowest id";
    EXPECT_EQ(turned[1], kept_by_1.front());

    // 3 ends one contract with 1: 1 is past its bound for turned[1], which 2 still keeps; 1's login no
    // longer lists it, 2's does.
    ASSERT_TRUE(authoritative_reject_player_contract(1, pending));
    clear_journal();
    ASSERT_NE(nullptr, get_player_contract(turned[1]));
    auto listed = [](player_id player) {
        std::vector<player_contract_id> ids;
        for (const PlayerContract* contract : player_contracts_listed_for(player)) ids.push_back(contract->id);
        return ids;
    };
    const std::vector<player_contract_id> of_1 = listed(1), of_2 = listed(2);
    EXPECT_EQ(PLAYER_ENDED_CONTRACTS_KEPT, of_1.size());
    EXPECT_EQ(of_1.end(), std::find(of_1.begin(), of_1.end(), turned[1]));
    EXPECT_NE(of_1.end(), std::find(of_1.begin(), of_1.end(), pending));
    EXPECT_NE(of_2.end(), std::find(of_2.begin(), of_2.end(), turned[1]));
    EXPECT_TRUE(std::is_sorted(of_1.begin(), of_1.end())) << "in id order";
    const player_contract_id in_play = made(1, 1, 4);
    EXPECT_EQ(in_play, listed(1).back()) << "what is in play is always listed";
    EXPECT_TRUE(listed(0).empty());

    // Read back as stored: the same orders, the same kept sets, and the next end comes after them all.
    std::vector<std::pair<PlayerContract, player_contract_end_order>> rows;
    for (const auto& [id, contract] : player_contracts) rows.emplace_back(contract, player_contract_end_order_of(id));
    const std::vector<player_contract_id> kept_before = ended_contracts_kept_by(1), of_2_before = ended_contracts_kept_by(2);
    reset_player_contracts();
    for (const auto& [contract, order] : rows) ASSERT_NE(nullptr, insert_player_contract(contract, order));
    EXPECT_EQ(kept_before, ended_contracts_kept_by(1));
    EXPECT_EQ(of_2_before, ended_contracts_kept_by(2));
    EXPECT_EQ(broke, player_contract_end_order_of(long_standing));
    ASSERT_TRUE(authoritative_reject_player_contract(4, in_play));
    EXPECT_GT(player_contract_end_order_of(in_play), player_contract_end_order_of(pending));
}

// The address share counts the contracts in play its accounts proposed without walking them: the count kept
// by the table equals the walk through proposals, acceptances, rejections, breaks, supersessions,
// forgetting and a reload, and a contract leaves the count of the address it came into play under.
TEST_F(Contracts, TheAddressCountOfContractsInPlayFollowsEveryChangeAndAReload) {
    reset_player_addresses();
    const u32 HOME = 0x0100007f, AWAY = 0x0200007f;
    tie_player_to_address(1, HOME);
    tie_player_to_address(2, HOME);
    tie_player_to_address(3, AWAY);
    auto walked = [](u32 address) {
        s64 count = 0;
        for (player_id account : players_of_address(address))
            for (const PlayerContract* contract : player_contracts_of(account))
                count += contract->proposed_by == account && player_contract_in_play(contract->status);
        return count;
    };
    auto check = [&](const char* step) {
        for (u32 address : {HOME, AWAY}) EXPECT_EQ(walked(address), player_contracts_in_play_proposed_from(address)) << step;
        EXPECT_EQ(0, player_contracts_in_play_proposed_from(0x0300007f)) << step;
    };
    const player_contract_id a = made(1, 1, 2);
    const player_contract_id b = made(3, 3, 4);
    const player_contract_id c = made(4, 4, 1);  // 4 has no address
    check("three proposals");
    EXPECT_EQ(1, player_contracts_in_play_proposed_from(HOME));
    ASSERT_TRUE(authoritative_accept_player_contract(2, a));
    ASSERT_TRUE(authoritative_accept_player_contract(4, b));
    check("accepted");
    const player_contract_id renewal = made(2, 1, 2, 0, a);
    check("a renewal proposed");
    EXPECT_EQ(2, player_contracts_in_play_proposed_from(HOME));
    ASSERT_TRUE(authoritative_accept_player_contract(1, renewal));
    check("superseded");
    EXPECT_EQ(1, player_contracts_in_play_proposed_from(HOME));
    ASSERT_TRUE(authoritative_break_player_contract(4, b));
    ASSERT_TRUE(authoritative_reject_player_contract(1, c));
    check("broken and rejected");
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(authoritative_reject_player_contract(4, made(3, 3, 4)));
        clear_journal();
    }
    check("forgetting");
    EXPECT_EQ(0, player_contracts_in_play_proposed_from(AWAY));
    const player_contract_id pending = made(3, 3, 1);
    std::vector<std::pair<PlayerContract, player_contract_end_order>> rows;
    for (const auto& [id, contract] : player_contracts) rows.emplace_back(contract, player_contract_end_order_of(id));
    reset_player_contracts();
    for (const auto& [contract, order] : rows) ASSERT_NE(nullptr, insert_player_contract(contract, order));
    check("reloaded");
    EXPECT_EQ(1, player_contracts_in_play_proposed_from(AWAY));
    ASSERT_TRUE(authoritative_reject_player_contract(1, pending));
    remove_player_contract(renewal);
    check("removed");
    EXPECT_EQ(0, player_contracts_in_play_proposed_from(HOME));
    reset_player_addresses();
}

// The world's budget counts the contracts in play only: with room for two, a pair renewing, breaking and
// rejecting far past two is answered every time, while two pending proposals fill it for everyone.
TEST_F(Contracts, TheWorldsBudgetCountsOnlyTheContractsInPlay) {
    s64& limit = world_budget_limits[static_cast<int>(WORLD_BUDGET::CONTRACTS)];
    const struct Restore {
        s64& limit;
        s64 saved;
        ~Restore() { limit = saved; }
    } restore{limit, limit};
    limit = 2;
    reset_world_budget_refusals();
    player_contract_id active = made(1, 1, 2, 2);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        if (round % 5 == 4) {
            ASSERT_TRUE(authoritative_break_player_contract(2, active));
            active = made(2, 1, 2, 1);
        } else if (round % 5 == 2) {
            ASSERT_TRUE(authoritative_reject_player_contract(1, made(1, 2, 1)));
        } else {
            active = made(2, 1, 2, 1, active);
        }
        EXPECT_EQ(1u, player_contracts_in_play());
        EXPECT_LE(ended_contracts_of(1).size(), PLAYER_ENDED_CONTRACTS_KEPT);
    }
    const player_contract_id pending = made(3, 3, 4);
    EXPECT_EQ(nullptr, authoritative_propose_player_contract(4, 4, 1, {}, 0)) << "two in play fill the world's two";
    EXPECT_EQ(2u, player_contracts_in_play());
    ASSERT_TRUE(authoritative_reject_player_contract(4, pending));
    EXPECT_NE(nullptr, authoritative_propose_player_contract(4, 4, 1, {}, 0));
}

TEST_F(Contracts, AcceptanceSupersedesTheOldContractFirstAndRefusesWhatNoLongerHolds) {
    const player_contract_id old_one = made(1, 1, 2, 2);
    const player_contract_id new_one = made(2, 1, 2, 0, old_one);
    ASSERT_TRUE(authoritative_accept_player_contract(1, new_one));
    EXPECT_EQ(SUPERSEDED, status_of(old_one));
    EXPECT_EQ(ACTIVE, status_of(new_one));
    EXPECT_EQ((std::vector<CommittedWorldChange>{{CommittedWorldObjectKind::PLAYER_CONTRACT, UPDATE, old_one, 4, 0},
                                                 {CommittedWorldObjectKind::PLAYER_CONTRACT, UPDATE, new_one, 5, 0}}),
              journal())
        << "never two ACTIVE contracts of one vassal in the journal";
    EXPECT_EQ(new_one, find_active_vassal_contract(2)->id);
    EXPECT_EQ(1u, get_active_liege(2));
    clear_journal();

    // The superseded contract broken in the meantime: the superseding one can no longer be accepted.
    const player_contract_id third = made(1, 1, 2, 0, new_one);
    ASSERT_TRUE(authoritative_break_player_contract(1, new_one));
    clear_journal();
    EXPECT_FALSE(authoritative_accept_player_contract(2, third));
    EXPECT_EQ(PENDING, status_of(third));
    EXPECT_TRUE(journal().empty());

    // Two lieges court vassal 4: once one is accepted, the other (which supersedes nothing) is refused.
    const player_contract_id from_1 = made(1, 1, 4);
    const player_contract_id from_3 = made(3, 3, 4);
    EXPECT_TRUE(authoritative_accept_player_contract(4, from_3));
    EXPECT_FALSE(authoritative_accept_player_contract(4, from_1));
    EXPECT_EQ(3u, get_active_liege(4));
}

TEST_F(Contracts, TheCycleTestRefusesLoopsAtAcceptanceAndEndsOnALoopAlreadyStored) {
    made(1, 1, 2, 2);                               // 1 over 2
    const player_contract_id back = made(2, 2, 1);  // 2 over 1: may be proposed ...
    EXPECT_FALSE(authoritative_accept_player_contract(1, back)) << "... but not accepted";
    made(2, 2, 3, 3);                              // 1 over 2 over 3
    const player_contract_id around = made(3, 3, 1);
    EXPECT_FALSE(authoritative_accept_player_contract(1, around));
    EXPECT_TRUE(journal().empty());
    const player_contract_id beside = made(4, 4, 1);
    EXPECT_TRUE(authoritative_accept_player_contract(1, beside)) << "4 over 1 over 2 over 3 is a chain, not a loop";

    struct Case {
        player_id start, target;
        bool cycles;
    } cases[] = {{0, 1, false}, {1, 0, false}, {2, 2, true}, {3, 4, true}, {4, 3, false}, {3, 9, false}};
    for (const Case& c : cases) EXPECT_EQ(c.cycles, player_contract_would_cycle(c.start, c.target)) << c.start << "->" << c.target;

    // A loop that the operations never make, read back from storage as it is: the walk stops at its bound.
    reset_player_contract_authoritative_runtime();
    PlayerContract stored{};
    stored.status = ACTIVE;
    for (auto [id, liege, vassal] : {std::tuple{1, 1, 2}, {2, 2, 1}}) {
        stored.id = static_cast<player_contract_id>(id);
        stored.liege_id = static_cast<player_id>(liege);
        stored.vassal_id = static_cast<player_id>(vassal);
        ASSERT_NE(nullptr, insert_player_contract(stored));
    }
    EXPECT_TRUE(player_contract_would_cycle(1, 3));
}

TEST_F(Contracts, LookupsAnswerTheFirstMatchInIdOrderAndFollowEveryStatusChange) {
    // Closed contracts around the live ones, and two loaded ACTIVE contracts of one vassal (the schema
    // forbids it, the table keeps what it is given): the lookups answer the lowest id, as a walk would.
    PlayerContract stored{};
    auto insert = [&](player_contract_id id, player_id liege, player_id vassal, CONTRACT_STATUS status) {
        stored.id = id;
        stored.liege_id = liege;
        stored.vassal_id = vassal;
        stored.status = status;
        ASSERT_NE(nullptr, insert_player_contract(stored));
    };
    for (player_contract_id id = 1; id <= 50; ++id) insert(id, 1, 2, id % 2 ? REJECTED : BROKEN);
    insert(70, 3, 2, ACTIVE);
    insert(60, 1, 2, ACTIVE);
    insert(80, 1, 2, PENDING);
    insert(75, 1, 2, PENDING);
    EXPECT_EQ(nullptr, insert_player_contract(stored)) << "an id stored already";
    EXPECT_EQ(60u, find_active_vassal_contract(2)->id);
    EXPECT_EQ(75u, find_pending_player_contract(1, 2)->id);
    EXPECT_EQ(nullptr, find_pending_player_contract(2, 1));
    EXPECT_EQ(nullptr, find_pending_player_contract(0, 2));
    EXPECT_EQ(nullptr, find_active_vassal_contract(0));
    EXPECT_EQ(nullptr, find_active_vassal_contract(1));

    ASSERT_TRUE(set_player_contract_status(60, BROKEN));
    ASSERT_TRUE(set_player_contract_status(75, REJECTED));
    EXPECT_EQ(70u, find_active_vassal_contract(2)->id);
    EXPECT_EQ(3u, get_active_liege(2));
    EXPECT_EQ(80u, find_pending_player_contract(1, 2)->id);
    ASSERT_TRUE(remove_player_contract(80));
    EXPECT_FALSE(player_contract_pending_duplicate_exists(1, 2));
    EXPECT_FALSE(set_player_contract_status(80, ACTIVE));

    const std::vector<const PlayerContract*> of_3 = player_contracts_of(3);
    ASSERT_EQ(1u, of_3.size());
    EXPECT_EQ(70u, of_3[0]->id);
    EXPECT_EQ(53u, player_contracts_of(2).size());
    EXPECT_TRUE(player_contracts_of(0).empty());
    EXPECT_TRUE(player_contract_participates(3, get_player_contract(70)));
    EXPECT_FALSE(player_contract_participates(1, get_player_contract(70)));
    EXPECT_FALSE(player_contract_participates(3, nullptr));
}

TEST_F(Contracts, AfterTheResetTheNextIdAndRevisionAreOne) {
    const player_contract_id first = made(1, 1, 2, 2);
    made(3, 3, 4);
    EXPECT_EQ(1u, first);
    reset_player_contract_authoritative_runtime();
    EXPECT_TRUE(player_contracts.empty());
    EXPECT_EQ(nullptr, find_active_vassal_contract(2)) << "the indexes went with the table";
    const PlayerContract* again = authoritative_propose_player_contract(3, 3, 4, {}, 0);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(1u, again->id);
    EXPECT_EQ((std::vector<CommittedWorldChange>{{CommittedWorldObjectKind::PLAYER_CONTRACT, CREATE, 1, 1, 0}}), journal());
}

TEST_F(Contracts, TheExecutorAnswersEachCommandWithItsContractId) {
    auto run = [](player_id actor, const PlayerCommand& command) { return execute_authoritative_game_command({actor, command}); };
    struct Case {
        const char* name;
        player_id actor;
        PlayerCommand command;
        bool ok;
        u64 value;
    };
    const Case cases[] = {
        {"actor 0", 0, make_accept_player_contract_command(1), false, 0},
        {"actor without a player", 9, make_accept_player_contract_command(1), false, 0},
        {"a proposal", 1, make_propose_player_contract_command(1, 2, {}, 0), true, 1},
        {"a refused proposal", 1, make_propose_player_contract_command(1, 2, {}, 0), false, 0},
        {"a refused accept", 1, make_accept_player_contract_command(1), false, 1},
        {"an accept", 2, make_accept_player_contract_command(1), true, 1},
        {"a refused reject", 2, make_reject_player_contract_command(1), false, 1},
        {"a break", 1, make_break_player_contract_command(1), true, 1},
        {"a break of a missing contract", 1, make_break_player_contract_command(42), false, 42},
    };
    for (const Case& c : cases) {
        const AuthoritativeCommandResult result = run(c.actor, c.command);
        EXPECT_EQ(c.ok, result.ok) << c.name;
        EXPECT_EQ(c.value, result.value) << c.name;
        EXPECT_EQ(c.ok ? 1u : 0u, result.count) << c.name;
        EXPECT_EQ(c.ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::INVALID_PLAYER_CONTRACT, result.error) << c.name;
    }
    EXPECT_EQ(2, next_player_contract_id.load()) << "the refused proposal took no id";

    // The executor passes `term_count` terms, held to 0..16, whatever the command claims.
    PlayerCommand command = make_propose_player_contract_command(3, 4, std::vector<PlayerContractTerm>(16, term("x")), 0);
    command.propose_player_contract.term_count = 400;
    const AuthoritativeCommandResult many = run(3, command);
    ASSERT_TRUE(many.ok);
    EXPECT_EQ(16, get_player_contract(many.value)->term_count);
    EXPECT_TRUE(authoritative_reject_player_contract(3, many.value));
    command.propose_player_contract.term_count = -3;
    const AuthoritativeCommandResult none = run(3, command);
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(0, get_player_contract(none.value)->term_count);
}

}  // namespace
