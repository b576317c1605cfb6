/*
 * Parses arbitrary bytes as the economy file and builds item configs from it; input refused at
 * either stage counts as a pass, and only a fully accepted file has its result checked.
 */
#include "fuzz/entries/economy_file_entry.h"

#include "game/economy/economy_config.h"

#include <cstdio>
#include <string_view>
#include <vector>

bool fuzz_economy_file(const std::uint8_t* data, std::size_t size) {
    if (size > ECONOMY_FILE_BYTE_LIMIT) return true;  // the loader never reads such a file
    std::string_view text(reinterpret_cast<const char*>(data), size);
    EconomyFile file;
    if (!economy_read_file_text(text, file)) return true;
    std::vector<EconomyItemConfig> configs;
    if (!economy_build_configs(file, &configs)) return true;
    // Coverage is checked on the built configs, and the equal sizes show that building neither
    // dropped nor added a row.
    if (file.version != 1 || !economy_configs_cover_all_items(configs) || configs.size() != file.items.size()) {
        std::fprintf(stderr, "fuzz_economy_file: a validated file breaks its rule\n");
        return false;
    }
    for (const EconomyItemConfig& config : configs) {
        if (config.base_price <= 0) {
            std::fprintf(stderr, "fuzz_economy_file: a validated row has price %lld\n", static_cast<long long>(config.base_price));
            return false;
        }
    }
    return true;
}
