/*
 * Picks a reader by the first input byte and hands it the rest as the text of that type's default
 * object. Refused text passes. Accepted text must survive being written, read back and written
 * again, and false means that this round trip broke.
 */
#include "fuzz/entries/cdo_file_entry.h"

#include "definitions/context.h"
#include "game/object/default_objects.h"
#include "game/object/records.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

void drop_line(Context&, std::string_view, void*, const Log_Info&) {}

using Read_Cdo = bool (*)(std::string_view text);

template <class T>
bool fail(const char* why) {
    const std::string_view name = type_of<T>()->name;
    std::fprintf(stderr, "fuzz_cdo_file: the %.*s default object %s\n", static_cast<int>(name.size()), name.data(), why);
    return false;
}

template <class T>
bool read_cdo(std::string_view text) {
    T value{};
    if (!cdo_read_text(text, value, cdo_file_name<T>())) return true;
    const std::string written = json_write_document(value);
    T again{};
    if (!cdo_read_text(written, again, cdo_file_name<T>())) return fail<T>("taken from the file does not read back");
    // Compares the two written texts, not the input, so odd spacing in the input is no failure.
    if (json_write_document(again) != written) return fail<T>("changes when written and read back");
    return true;
}

const std::vector<Read_Cdo>& readers() {
    // Built once; the order and length decide which type a byte picks, so a new kind shifts what
    // saved inputs test.
    static const std::vector<Read_Cdo> made = [] {
        std::vector<Read_Cdo> list;
        auto add = [&list]<class T>() { list.push_back(&read_cdo<T>); };
        for_each_type(Block_Kinds{}, add);
        for_each_type(Item_Kinds{}, add);
        for_each_type(Entity_Kinds{}, add);
        for_each_type(Order_Kinds{}, add);
        for_each_type(Task_Kinds{}, add);
        for_each_type(Object_Types{}, add);
        return list;
    }();
    return made;
}

}  // namespace

bool fuzz_cdo_file(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    Context& ctx = context();
    Logger_Proc logger = ctx.logger;
    ctx.logger = drop_line;
    const std::vector<Read_Cdo>& list = readers();
    // With 10 readers, a first byte of 23 picks reader 3; the modulo keeps every byte in range.
    bool ok = list[data[0] % list.size()](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    // The file names are made in the frame's storage.
    ctx.temporary_storage.reset();
    ctx.logger = logger;
    return ok;
}
