// Encode and decode throughput of the wire rule on a record with strings, arrays and nested records, beside
// their anchor: a plain copy of the same bytes. Target: encode and decode each at most four times the copy.

#include "definitions/context.h"
#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"
#include "engine/wire/wire_rule.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Measures the wire rule against a plain memcpy of the same encoded bytes. One record from
// make_record feeds all three benchmarks: each encodes it with packet_write, and the copy and
// decode runs do so once before timing starts, then work from a vector holding those bytes. Each
// loop adds up the bytes it handled, so the reported rates are in bytes per second and can be
// compared directly.
struct Bench_Row {
    u8 action = 0;
    f32 rate = 0;
    s32 power = 0;
};

struct Bench_Record {
    u64 id = 0;
    u64 owner_id = 0;
    world_pos p;
    vec2 v;
    s32 health = 0;
    u8 state = 0;
    u64 revision = 0;
    std::string name;
    Bench_Row rows[4];
    std::vector<u64> children;
    std::vector<Bench_Row> history;
    std::vector<std::string> tags;
    world_tile location;
};

}  // namespace

// The rows inside Bench_Record are of this type, so its members are described before the record's
// own.
REFLECT(Bench_Row, MEMBER(action), MEMBER(rate), MEMBER(power));
REFLECT(Bench_Record, MEMBER(id), MEMBER(owner_id), MEMBER(p), MEMBER(v), MEMBER(health), MEMBER(state),
        MEMBER(revision, NoNetworking), MEMBER(name), MEMBER(rows), MEMBER(children), MEMBER(history),
        MEMBER(tags), MEMBER(location));

namespace {

// Fills the variable-length members: 32 children (1000 to 1031), 16 history rows and four tags.
// Members not set here, such as rows and revision, keep their defaults.
Bench_Record make_record() {
    Bench_Record record;
    record.id = 12345;
    record.owner_id = 7;
    record.p = world_pos(100.5f, -3.25f);
    record.health = 100;
    record.name = "Fobble the Builder";
    for (u64 i = 0; i < 32; ++i) record.children.push_back(1000 + i);
    for (int i = 0; i < 16; ++i) record.history.push_back({u8(i), 0.5f, i});
    record.tags = {"woodcutting", "mining", "hauling", "eating"};
    record.location = world_tile(-40, 17);
    return record;
}

// The floor: the record's wire bytes copied from one buffer into another.
void BM_wire_memcpy(benchmark::State& state) {
    const Bench_Record record = make_record();
    Packet packet;
    packet_write(packet, record);
    // The vector owns its copy of the bytes, so the timed loop does not depend on the packet's
    // storage.
    std::vector<u8> bytes(packet.data, packet.data + packet.count);
    std::vector<u8> copy(bytes.size());
    s64 total = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
        total += static_cast<s64>(bytes.size());
    }
    state.SetBytesProcessed(total);
    context().temporary_storage.reset();
}
BENCHMARK(BM_wire_memcpy);

void BM_wire_encode(benchmark::State& state) {
    const Bench_Record record = make_record();
    s64 bytes = 0;
    for (auto _ : state) {
        Packet packet;
        packet_write(packet, record);
        bytes += packet.count;
        benchmark::DoNotOptimize(packet.data);
        // Reset on every pass so that temporary storage does not grow with the iteration count;
        // the packet is not used after this.
        context().temporary_storage.reset();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_wire_encode);

void BM_wire_decode(benchmark::State& state) {
    const Bench_Record record = make_record();
    Packet packet;
    packet_write(packet, record);
    std::vector<u8> bytes(packet.data, packet.data + packet.count);
    // Declared outside the loop, so every pass decodes into the same record and its construction
    // is not timed.
    Bench_Record read;
    s64 total = 0;
    for (auto _ : state) {
        // A new reader each pass starts again at the first byte; its cursor afterwards gives the
        // bytes consumed.
        Packet reader;
        packet_reader_init(reader, bytes.data(), static_cast<s64>(bytes.size()));
        bool ok = packet_read(reader, read);
        benchmark::DoNotOptimize(ok);
        total += reader.cursor;
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_wire_decode);

}  // namespace
