#include "fuzz/entries/wire_records_entry.h"

#include "definitions/context.h"
#include "engine/reflect/type_list.h"
#include "engine/wire/wire_rule.h"
#include "game/object/records.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The records a reader of the rule can be asked for: every kind, every family base, the records inside
// them, and arrays and strings on their own.
using Read_Types = Type_List<Block, CraftOrder, Entity, Item, ItemStack, Order, Player, Stockpile, Task, Transaction, ItemSlot,
                             EconomySnapshot,
                             std::string, std::vector<u64>, std::vector<CraftOrder>, std::vector<std::string>>;

template <class T>
bool read_one(const std::uint8_t* data, std::size_t size) {
    Packet reader;
    packet_reader_init(reader, data, static_cast<s64>(size));
    T value{};
    packet_read(reader, value);
    if (reader.cursor < 0 || reader.cursor > static_cast<s64>(size)) {
        std::fprintf(stderr, "fuzz_wire_records: a reader claimed %lld of %zu bytes\n", static_cast<long long>(reader.cursor), size);
        return false;
    }
    return true;
}

template <class... Lists>
bool read_all(const std::uint8_t* data, std::size_t size, Lists... lists) {
    bool ok = true;
    auto each = [&]<class T>() { ok = read_one<T>(data, size) && ok; };
    (for_each_type(lists, each), ...);
    return ok;
}

}  // namespace

bool fuzz_wire_records(const std::uint8_t* data, std::size_t size) {
    bool ok = read_all(data, size, Block_Kinds{}, Item_Kinds{}, Entity_Kinds{}, Order_Kinds{}, Task_Kinds{}, Read_Types{});
    // The frame's storage holds whatever the readers took from it.
    context().temporary_storage.reset();
    return ok;
}
