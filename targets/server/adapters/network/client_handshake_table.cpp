/*
 * Keeps one handshake per place, a count per address and a queue of arrivals tied to the places by
 * serial. Taking up writes all three; releasing clears the place and its count but leaves the
 * queue alone, so stale arrivals are skipped lazily when the front is read. `reset` must size the
 * table before a place can be taken up.
 */
#include "targets/server/adapters/network/client_handshake_table.h"

void Client_Handshake_Table::reset(std::size_t places) {
    places_.assign(places, Client_Handshake{});
    serials_.assign(places, 0);
    // Old arrivals must go too: `oldest` indexes `serials_` with their places unchecked, and the
    // new table may be smaller.
    std::deque<Arrival>().swap(arrivals_);
    std::unordered_map<u32, s64>().swap(by_host_);
    held_ = 0;
}

bool Client_Handshake_Table::take_up(std::size_t place, u32 host, u16 port, u32 connect_id, f64 now, s64 others_held, s64 share) {
    if (place >= places_.size()) return false;
    // Released before the share is counted, so a handshake being replaced does not count against
    // its own address.
    release(place);
    if (others_held + from(host) >= share) return false;
    places_[place] = Client_Handshake{host, port, connect_id, now};
    serials_[place] = next_serial_++;
    arrivals_.push_back(Arrival{place, serials_[place]});
    by_host_[host] += 1;
    held_ += 1;
    return true;
}

void Client_Handshake_Table::release(std::size_t place) {
    if (place >= places_.size() || !places_[place].held()) return;
    auto at = by_host_.find(places_[place].host);
    if (at != by_host_.end() && --at->second <= 0) by_host_.erase(at);
    places_[place].since = -1.0;
    serials_[place] = 0;
    held_ -= 1;
    // Its arrival stays queued until it reaches the front, where `oldest` discards it.
}

s64 Client_Handshake_Table::from(u32 host) const {
    auto at = by_host_.find(host);
    return at == by_host_.end() ? 0 : at->second;
}

const Client_Handshake_Table::Arrival* Client_Handshake_Table::oldest() {
    while (!arrivals_.empty()) {
        const Arrival& front = arrivals_.front();
        // Place 5 taken with serial 1, released and retaken with serial 2: the front {5, 1} is
        // discarded, {5, 2} matches.
        if (serials_[front.place] == front.serial) return &front;
        arrivals_.pop_front();
    }
    return nullptr;
}

f64 Client_Handshake_Table::next_due() {
    const Arrival* first = oldest();
    return first ? places_[first->place].since + lifetime_ : -1.0;
}

std::vector<Client_Handshake_Drop> Client_Handshake_Table::drops(
    f64 now, bool judge_lifetime, s64 free_places, const std::function<bool(std::size_t, const Client_Handshake&)>& still_held) {
    std::vector<Client_Handshake_Drop> dropped;
    for (;;) {
        const Arrival* first = oldest();
        if (!first) break;
        const std::size_t place = first->place;
        // A copy, since `release` overwrites `since` in the table.
        const Client_Handshake handshake = places_[place];
        const f64 age = now - handshake.since;
        CLIENT_HANDSHAKE_DROP why;
        if (judge_lifetime && age >= lifetime_)
            why = CLIENT_HANDSHAKE_DROP::LIFETIME;
        else if (free_places < reserve_)
            why = CLIENT_HANDSHAKE_DROP::PUSHED_OUT;
        else
            break;
        release(place);
        if (!still_held(place, handshake)) continue;
        dropped.push_back(Client_Handshake_Drop{place, handshake, age, why});
        // With a reserve of 256 and 254 free, two drops end the pushing out.
        free_places += 1;
    }
    return dropped;
}
