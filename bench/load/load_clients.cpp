#include "bench/load/load_clients.h"

#include "tests/support/game_session.h"
#include "tests/support/timetable_messages.h"
#include "tests/support/world_state_messages.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// Requests the shared client table does not name yet.
constexpr std::uint16_t SPAWN_FOBBLE = 29;
constexpr std::uint16_t SPAWN_ENTITY = 30;
// The creature kind code of a cow, as the request carries it.
constexpr std::uint8_t COW = 1;
// A client that has heard of no new chunk for this long stops waiting for the rest: a subscription the
// server refused (the store full) never gets its CHUNK_READY.
constexpr auto QUIET_CHUNKS_GIVE_UP = std::chrono::seconds(60);

using Key_Pair = std::pair<std::int64_t, std::int64_t>;

std::int64_t square_distance(Wire_Tile a, Wire_Tile b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y); }

// Offsets of a square of the radius around 0, nearest first (ties by row, then column, so every player
// walks its rings the same way).
std::vector<Wire_Tile> offsets_nearest_first(int radius) {
    std::vector<Wire_Tile> offsets;
    for (std::int64_t dy = -radius; dy <= radius; ++dy)
        for (std::int64_t dx = -radius; dx <= radius; ++dx) offsets.push_back({dx, dy});
    std::stable_sort(offsets.begin(), offsets.end(), [](Wire_Tile a, Wire_Tile b) {
        return a.x * a.x + a.y * a.y < b.x * b.x + b.y * b.y;
    });
    return offsets;
}

// Up to `count` 3 x 3 areas of the home chunk for stockpiles, the nearest the home tile first: every tile
// free of blocks and creatures, a third of them at least known to be land (beside a tree: no tree grows by
// water, and the stockpile command itself does not look), a tile of gap between two areas so that none
// walls another in. Gives the first tiles of the areas.
std::vector<Wire_Tile> stockpile_areas(const Chunk_Snapshot& home, const std::set<Key_Pair>& land, Wire_Tile home_tile, int count) {
    std::set<Key_Pair> taken;
    for (const Snapshot_Block& block : home.blocks) taken.insert({block.tile.x, block.tile.y});
    for (const Snapshot_Entity& entity : home.entities) taken.insert({entity.tile.x, entity.tile.y});
    const std::int64_t origin_x = home.ready.key.x * 32, origin_y = home.ready.key.y * 32;
    std::vector<Wire_Tile> candidates;
    // The far corner (start + 3, exclusive) must stay in the chunk.
    for (std::int64_t y = origin_y; y <= origin_y + 28; ++y) {
        for (std::int64_t x = origin_x; x <= origin_x + 28; ++x) {
            bool free = true;
            int known_land = 0;
            for (std::int64_t dy = 0; dy < 3 && free; ++dy) {
                for (std::int64_t dx = 0; dx < 3 && free; ++dx) {
                    free = !taken.count({x + dx, y + dy});
                    known_land += static_cast<int>(land.count({x + dx, y + dy}));
                }
            }
            if (free && known_land >= 3) candidates.push_back({x, y});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](Wire_Tile a, Wire_Tile b) {
        return square_distance({a.x + 1, a.y + 1}, home_tile) < square_distance({b.x + 1, b.y + 1}, home_tile);
    });
    std::vector<Wire_Tile> chosen;
    for (const Wire_Tile candidate : candidates) {
        if (static_cast<int>(chosen.size()) >= count) break;
        const bool apart = std::all_of(chosen.begin(), chosen.end(), [&](Wire_Tile other) {
            return std::abs(candidate.x - other.x) >= 4 || std::abs(candidate.y - other.y) >= 4;
        });
        if (apart) chosen.push_back(candidate);
    }
    return chosen;
}

// Each player of the harness connects from an address of its own, as players on their own machines do:
// one address holds only its share of the server's connections.
std::string load_client_address(int number) {
    return "127.1." + std::to_string(number / 250) + "." + std::to_string(number % 250 + 1);
}

}  // namespace

Load_Client::Load_Client(int number, std::uint16_t port, const Load_Work& work, double ping_interval_seconds,
                         Load_Clock::time_point setup_deadline)
    : name_("load" + std::to_string(number)),
      port_(port),
      work_(work),
      ping_interval_(std::chrono::duration_cast<Load_Clock::duration>(std::chrono::duration<double>(ping_interval_seconds))),
      setup_deadline_(setup_deadline),
      client_(load_client_address(number).c_str()) {}

Wire_Chunk_Key Load_Client::home() const {
    std::lock_guard lock(home_mutex_);
    return home_;
}

void Load_Client::hand_keys(std::vector<Wire_Chunk_Key> keys) {
    {
        std::lock_guard lock(home_mutex_);
        keys_ = std::move(keys);
    }
    keys_handed_.store(true);
}

void Load_Client::fail(const std::string& why) {
    failure_ = why;
    state_.store(Load_Client_State::FAILED);
}

void Load_Client::step(Load_Clock::time_point now) {
    const Load_Client_State state = state_.load();
    if (state == Load_Client_State::FAILED) return;
    if (state == Load_Client_State::CONNECTING) {
        if (!client_.connect(port_)) return fail("could not connect");
        if (!client_.send(client_packet::login_request(name_))) return fail("could not send the login");
        state_.store(Load_Client_State::LOGGING_IN);
        return;
    }
    client_.service_once();
    read_packets(now);
    if (client_.disconnected() && !dropped_.load()) {
        disconnect_data_ = client_.disconnect_data();
        dropped_at_.store(now.time_since_epoch().count());
        dropped_.store(true);
    }
    if (dropped_.load()) return;

    switch (state_.load()) {
    case Load_Client_State::LOGGING_IN:
        if (now > setup_deadline_) fail("no login reply");
        break;
    case Load_Client_State::LOGGED_IN:
        if (keys_handed_.load()) {
            std::lock_guard lock(home_mutex_);
            for (const Wire_Chunk_Key key : keys_) {
                wanted_.insert({key.x, key.y});
                if (!client_.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, tile_request(key)))) return fail("could not subscribe");
            }
            // A home chunk's snapshot may have come with the login already.
            std::size_t ready = 0;
            for (const Key_Pair& key : ready_) ready += wanted_.count(key);
            ready_count_.store(ready);
            subscribed_.store(keys_.size());
            subscribed_at_ = now;
            last_ready_at_ = now;
            state_.store(Load_Client_State::SUBSCRIBING);
        }
        break;
    case Load_Client_State::SUBSCRIBING: {
        // Every wanted key ready (a key counts once, however many snapshots it had), or given up on.
        std::size_t ready = 0;
        for (const Key_Pair& key : wanted_) ready += ready_.count(key);
        if (ready < wanted_.size() && now < setup_deadline_ && now - last_ready_at_ < QUIET_CHUNKS_GIVE_UP) break;
        if (work_.enabled) send_work(now);
        client_.clear_packets();
        processed_ = 0;
        next_ping_ = now;
        state_.store(Load_Client_State::RUNNING);
        break;
    }
    case Load_Client_State::RUNNING:
        if (!later_trees_sent_ && now >= later_trees_at_) {
            send_trees(static_cast<std::size_t>(work_.later_trees));
            later_trees_sent_ = true;
        }
        if (!ping_outstanding_ && now >= next_ping_) {
            if (client_.send(client_packet::get_player_timetable())) {
                ping_outstanding_ = true;
                ping_sent_ = now;
            }
            next_ping_ = now + ping_interval_;
        }
        break;
    default:
        break;
    }
}

void Load_Client::read_packets(Load_Clock::time_point now) {
    const std::vector<Received_Packet>& packets = client_.packets();
    for (; processed_ < packets.size(); ++processed_) {
        const Received_Packet& packet = packets[processed_];
        bytes_ += packet.bytes.size();
        switch (packet.type()) {
        case client_wire::REPLICATION:
            replication_bytes_ += packet.bytes.size();
            if (packet.bytes.size() > 2 && packet.bytes[2] == world_state_wire::OBJECT_STOCKPILE) {
                const std::optional<Wire_Stockpile> pile = read_stockpile_message(packet);
                if (pile && pile->owner == player_ && std::find(stockpiles_.begin(), stockpiles_.end(), pile->id) == stockpiles_.end())
                    stockpiles_.push_back(pile->id);
            }
            break;
        case client_wire::LOGIN_REPLY: {
            const std::optional<Login_Reply> reply = read_login_reply(packet);
            if (!reply || reply->result != client_wire::LOGIN_OK) return fail("login refused");
            {
                std::lock_guard lock(home_mutex_);
                player_ = reply->player_id;
                home_tile_ = tile_of_position(reply->camera_x, reply->camera_y);
                home_ = chunk_of_tile(home_tile_);
            }
            state_.store(Load_Client_State::LOGGED_IN);
            break;
        }
        case client_wire::RPC_EVENT:
            if (const std::optional<Chunk_Ready> ready = read_chunk_ready(packet)) {
                if (ready_.insert({ready->key.x, ready->key.y}).second) {
                    last_ready_at_ = now;
                    if (wanted_.count({ready->key.x, ready->key.y})) ready_count_ += 1;
                }
            } else if (const std::optional<Rpc_Event> event = read_rpc_event(packet);
                       event && event->id == timetable_wire::SNAPSHOT_EVENT && ping_outstanding_) {
                replies_.push_back({ping_sent_, std::chrono::duration<double>(now - ping_sent_).count()});
                ping_outstanding_ = false;
            }
            break;
        default:
            break;
        }
    }
    // Once the chunks are in, nothing earlier is read again.
    if (state_.load() == Load_Client_State::RUNNING) {
        client_.clear_packets();
        processed_ = 0;
    }
}

void Load_Client::send_work(Load_Clock::time_point now) {
    // The trees of every chunk the client was told of, nearest the home first.
    Replicated_Objects seen;
    for (const Received_Packet& packet : client_.packets()) read_upsert(packet, seen);
    std::map<std::uint64_t, Snapshot_Block> trees;
    for (const Snapshot_Block& block : seen.blocks)
        if (block.kind == replication_wire::TREE) trees[block.id] = block;
    for (const auto& [id, tree] : trees) trees_left_.push_back(tree);
    std::stable_sort(trees_left_.begin(), trees_left_.end(), [&](const Snapshot_Block& a, const Snapshot_Block& b) {
        return square_distance(a.tile, home_tile_) < square_distance(b.tile, home_tile_);
    });

    // Land around the home, nearest the home tile first: the camera's own tile may be water, and a fobble
    // asked for where none can stand is refused. The home chunk and its ring, whose snapshots came; when none
    // of them has a tree, the tiles the player's own fobbles stand on.
    const std::optional<Chunk_Snapshot> home = find_chunk_snapshot(client_.packets(), home_);
    std::vector<Wire_Tile> land;
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            const std::optional<Chunk_Snapshot> near = find_chunk_snapshot(client_.packets(), {home_.x + dx, home_.y + dy});
            if (!near || near->malformed) continue;
            const std::vector<Wire_Tile> tiles = free_land_beside_trees(*near);
            land.insert(land.end(), tiles.begin(), tiles.end());
        }
    }
    if (land.empty())
        for (const Snapshot_Entity& fobble : seen.entities_of(replication_wire::FOBBLE, player_)) land.push_back(fobble.tile);
    std::stable_sort(land.begin(), land.end(), [&](Wire_Tile a, Wire_Tile b) { return square_distance(a, home_tile_) < square_distance(b, home_tile_); });
    if (land.empty()) land.push_back(home_tile_);

    client_.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK)));
    for (int i = 0; i < work_.extra_fobbles; ++i)
        client_.send(client_packet::rpc(SPAWN_FOBBLE, tile_request(land[static_cast<std::size_t>(i) % land.size()])));
    if (home && !home->malformed) {
        std::set<Key_Pair> known_land;
        for (const Wire_Tile tile : land) known_land.insert({tile.x, tile.y});
        for (const Wire_Tile start : stockpile_areas(*home, known_land, home_tile_, work_.stockpiles))
            client_.send(client_packet::rpc(request_id::SPAWN_STOCKPILE, area_request(start, {start.x + 3, start.y + 3})));
    }
    const Wire_Tile origin{home_.x * 32, home_.y * 32};
    client_.send(client_packet::rpc(request_id::GATHER, area_request(origin, {origin.x + 31, origin.y + 31})));
    for (int i = 0; i < work_.cows; ++i)
        client_.send(client_packet::rpc(SPAWN_ENTITY, Wire_Writer().u8(COW).raw(tile_request(land[static_cast<std::size_t>(i) % land.size()])).bytes()));
    // The home chunk first, then its ring.
    const std::vector<Wire_Chunk_Key> sown = keys_around(home_, 1);
    for (int i = 0; i < work_.sown_chunks && i < static_cast<int>(sown.size()); ++i) {
        const Wire_Tile corner{sown[static_cast<std::size_t>(i)].x * 32, sown[static_cast<std::size_t>(i)].y * 32};
        client_.send(client_packet::rpc(request_id::SPAWN_WHEATS, area_request(corner, {corner.x + 31, corner.y + 31})));
    }
    send_trees(static_cast<std::size_t>(work_.trees));
    later_trees_at_ = now + std::chrono::duration_cast<Load_Clock::duration>(std::chrono::duration<double>(work_.later_trees_after_seconds));
    later_trees_sent_ = work_.later_trees <= 0;
}

void Load_Client::send_trees(std::size_t count) {
    const std::size_t taking = std::min(count, trees_left_.size());
    for (std::size_t i = 0; i < taking; ++i)
        client_.send(client_packet::rpc(request_id::SELECT_TREE, target_request(trees_left_[i].tile, trees_left_[i].id)));
    trees_left_.erase(trees_left_.begin(), trees_left_.begin() + static_cast<std::ptrdiff_t>(taking));
    trees_selected_ += taking;
}

Load_Client_Pool::Load_Client_Pool(std::vector<std::unique_ptr<Load_Client>>& clients, int threads, int slow_reader_ms) {
    const std::size_t normal = slow_reader_ms > 0 ? clients.size() - 1 : clients.size();
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(threads), std::max<std::size_t>(normal, 1));
    std::vector<std::vector<Load_Client*>> shares(count);
    for (std::size_t i = 0; i < normal; ++i) shares[i % count].push_back(clients[i].get());
    for (std::vector<Load_Client*>& share : shares)
        threads_.emplace_back([this, share] { run(share, std::chrono::milliseconds(1)); });
    if (slow_reader_ms > 0)
        threads_.emplace_back([this, slow = clients.back().get(), slow_reader_ms] { run({slow}, std::chrono::milliseconds(slow_reader_ms)); });
}

Load_Client_Pool::~Load_Client_Pool() { stop(); }

void Load_Client_Pool::stop() {
    running_.store(false);
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

std::vector<double> Load_Client_Pool::thread_cpu_seconds() {
    std::vector<double> seconds;
    for (std::thread& handle : threads_) {
        clockid_t clock{};
        timespec now{};
        if (!handle.joinable() || pthread_getcpuclockid(handle.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) {
            seconds.push_back(0);
            continue;
        }
        seconds.push_back(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9);
    }
    return seconds;
}

void Load_Client_Pool::run(std::vector<Load_Client*> mine, std::chrono::milliseconds interval) {
    while (running_.load()) {
        const Load_Clock::time_point now = Load_Clock::now();
        bool all_running = true;
        for (Load_Client* client : mine) {
            client->step(now);
            all_running = all_running && client->state() == Load_Client_State::RUNNING;
        }
        // A slow reader is slow only once it plays: its login and chunks come at full speed, so that the
        // run's set-up does not wait on it.
        std::this_thread::sleep_for(all_running ? interval : std::chrono::milliseconds(1));
    }
}

std::vector<Wire_Chunk_Key> keys_around(Wire_Chunk_Key home, int radius) {
    std::vector<Wire_Chunk_Key> keys;
    for (const Wire_Tile offset : offsets_nearest_first(radius)) keys.push_back({home.x + offset.x, home.y + offset.y});
    return keys;
}

std::vector<std::vector<Wire_Chunk_Key>> share_out_nearest_keys(const std::vector<Wire_Chunk_Key>& homes, std::size_t total) {
    // Far enough that every player finds free keys even when all homes sit together.
    const int radius = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(total)))) + 2;
    const std::vector<Wire_Tile> offsets = offsets_nearest_first(radius);
    std::vector<std::vector<Wire_Chunk_Key>> shares(homes.size());
    std::vector<std::size_t> cursor(homes.size(), 0);
    std::set<Key_Pair> taken;
    bool progress = true;
    while (taken.size() < total && progress) {
        progress = false;
        for (std::size_t player = 0; player < homes.size() && taken.size() < total; ++player) {
            while (cursor[player] < offsets.size()) {
                const Wire_Tile offset = offsets[cursor[player]++];
                const Wire_Chunk_Key key{homes[player].x + offset.x, homes[player].y + offset.y};
                if (!taken.insert({key.x, key.y}).second) continue;
                shares[player].push_back(key);
                progress = true;
                break;
            }
        }
    }
    return shares;
}
