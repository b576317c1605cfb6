#pragma once

// The handshakes the server holds, by the place of their peer in the client host's table, and the order
// in which they came: what counts toward each address's share, and which go first when the table runs
// short of free peers. It knows nothing of ENet: the client host's reader (`check_client_handshakes`)
// tells it what it finds in the peer table and carries out what it decides. Main thread only.

#include "definitions/types.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

// One connect, told apart from a later connect on the same peer by its address and connect id.
struct Client_Handshake {
    u32 host = 0;
    u16 port = 0;
    u32 connect_id = 0;
    f64 since = -1.0;  // below 0: the place holds no handshake

    bool held() const { return since >= 0; }
    bool same_connect(u32 other_host, u16 other_port, u32 other_connect_id) const {
        return host == other_host && port == other_port && connect_id == other_connect_id;
    }
};

enum class CLIENT_HANDSHAKE_DROP : u8 {
    LIFETIME,    // not completed within its lifetime
    PUSHED_OUT,  // the oldest while the free peers were fewer than the reserve
};

struct Client_Handshake_Drop {
    std::size_t place = 0;
    Client_Handshake handshake;
    f64 age = 0;  // seconds it was held
    CLIENT_HANDSHAKE_DROP why = CLIENT_HANDSHAKE_DROP::LIFETIME;
};

class Client_Handshake_Table {
public:
    // `lifetime`: seconds a handshake is held while the table has room; `reserve`: free places kept for
    // the connects still to come.
    Client_Handshake_Table(f64 lifetime, s64 reserve) : lifetime_(lifetime), reserve_(reserve) {}

    // Forgets every handshake, and makes room for `places` of them.
    void reset(std::size_t places);
    std::size_t places() const { return places_.size(); }

    // Takes up a connect at the place, unless its address holds its share already: `others_held` is what
    // the address holds besides its handshakes (its connections), `share` the most it may hold in all.
    // False when refused; the place then holds nothing.
    bool take_up(std::size_t place, u32 host, u16 port, u32 connect_id, f64 now, s64 others_held, s64 share);
    // The place holds no handshake from now on (completed, or its peer gone).
    void release(std::size_t place);
    const Client_Handshake& at(std::size_t place) const { return places_[place]; }

    // The handshakes the address holds, and all of them.
    s64 from(u32 host) const;
    s64 count() const { return held_; }
    // When the oldest handshake reaches its lifetime; below 0 when none is held.
    f64 next_due();

    // The handshakes to drop now, each released here; the caller tells their clients. With `judge_lifetime`
    // (every datagram that came before `now` has been read, so an answer in time would have completed it),
    // those held `lifetime` or longer; then, while `free_places` (the free peers of the table, which each
    // drop adds one to) are fewer than the reserve, the oldest. `still_held` says whether the place's peer
    // still waits for that connect's answer; one that does not is released without a drop.
    std::vector<Client_Handshake_Drop> drops(f64 now, bool judge_lifetime, s64 free_places,
                                            const std::function<bool(std::size_t, const Client_Handshake&)>& still_held);

    f64 lifetime() const { return lifetime_; }
    s64 reserve() const { return reserve_; }

private:
    struct Arrival {
        std::size_t place = 0;
        u64 serial = 0;
    };
    // The oldest arrival whose place still holds it, the stale ones before it discarded; null when none.
    const Arrival* oldest();

    f64 lifetime_;
    s64 reserve_;
    std::vector<Client_Handshake> places_;
    std::vector<u64> serials_;  // by place: the serial of the arrival it holds
    std::deque<Arrival> arrivals_;  // in the order they came, which is the order of their `since`
    u64 next_serial_ = 1;
    s64 held_ = 0;
    std::unordered_map<u32, s64> by_host_;
};
