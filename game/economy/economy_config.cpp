#include "game/economy/economy_config.h"

#include "definitions/logger.h"
#include "engine/files.h"
#include "engine/paths.h"
#include "engine/reflect/type_list.h"
#include "game/chunk/thread_roles.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/tradeable_items.h"
#include "game/item/item.h"
#include "game/item/item_names.h"
#include "game/object/empty.h"
#include "game/object/json_rule.h"
#include "game/object/kinds.h"

namespace {

bool kind_already_listed(const std::vector<EconomyItemConfig>& configs, const TypeInfo* kind) {
    for (const EconomyItemConfig& config : configs)
        if (config.item_type == kind) return true;
    return false;
}

const EconomyItemConfig* first_config_of(const std::vector<EconomyItemConfig>& configs, const TypeInfo* kind) {
    for (const EconomyItemConfig& config : configs)
        if (config.item_type == kind) return &config;
    return nullptr;
}

}  // namespace

EconomyFile make_default_economy_file() {
    EconomyFile file;
    file.version = 1;
    file.items = {
        {"Berry", 2, 10, 10},     {"Gold", 1, 0, 0},        {"ItemBed", 20, 1, 1}, {"ItemWheat", 1, 20, 20},
        {"Log", 1, 20, 20},       {"Axe", 3, 0, 0},         {"IronOreItem", 4, 8, 8}, {"Pickaxe", 10, 0, 0},
        {"RawMeat", 4, 8, 8},     {"Bread", 12, 4, 4},      {"Flour", 5, 4, 4},
    };
    return file;
}

bool economy_read_file_text(std::string_view text, EconomyFile& file) {
    return json_read_document(text, file, Json_Read{ECONOMY_FILE, true});
}

bool economy_build_configs(const EconomyFile& file, std::vector<EconomyItemConfig>* out) {
    if (file.version != 1 || !out) return false;
    out->clear();
    for (const EconomyItemDefinition& row : file.items) {
        const TypeInfo* kind = item_type_from_name(row.item);
        if (!kind || kind == type_of<Empty>()) return false;
        if (row.base_price <= 0) return false;
        if (kind_already_listed(*out, kind)) return false;
        if (item_type_is_tradeable(kind) && (row.minimum_daily_volume <= 0 || row.minimum_quote_depth <= 0)) return false;
        if (kind == type_of<Gold>() && row.base_price != 1) return false;
        out->push_back({kind, row.base_price, row.minimum_daily_volume, row.minimum_quote_depth});
    }
    return economy_configs_cover_all_items(*out);
}

bool economy_configs_cover_all_items(const std::vector<EconomyItemConfig>& configs) {
    if (configs.size() != ECONOMY_ITEM_KIND_COUNT) return false;
    bool covered = true;
    for_each_type(Item_Kinds{}, [&]<class Kind>() {
        std::size_t rows = 0;
        for (const EconomyItemConfig& config : configs)
            if (config.item_type == type_of<Kind>()) rows += 1;
        if (rows != 1) covered = false;
    });
    return covered;
}

void init_economy_config() {
    require_off_group_threads("init_economy_config");
    EconomyRuntime& economy = economy_runtime;
    economy.configs.clear();
    // Only a regular file is read (a folder or a pipe there counts as missing), and only up to the size a
    // valid one could have.
    const std::string path = data_path(ECONOMY_FILE);
    EconomyFile file;
    std::string text;
    if (file_exists(path) && read_entire_file_at_most(path, ECONOMY_FILE_BYTE_LIMIT, text) &&
        economy_read_file_text(text, file) && economy_build_configs(file, &economy.configs)) {
        economy.config_version = file.version;
        return;
    }
    const EconomyFile defaults = make_default_economy_file();
    const bool valid = economy_build_configs(defaults, &economy.configs);
    economy.config_version = defaults.version;
    log(LOG_ERROR, LOG_TOPIC_CONTENT, "Invalid or missing %. Using compiled economic defaults.", ECONOMY_FILE);
    if (!valid) fatal_assertion("compiled economy configuration must be valid");
}

const EconomyItemConfig* find_economy_item_config(const TypeInfo* kind) {
    return first_config_of(economy_runtime.configs, kind);
}

const EconomyItemConfig* economy_frozen_item_config(const TypeInfo* kind) {
    const EconomyItemConfig* frozen = first_config_of(economy_runtime.frozen_configs, kind);
    return frozen ? frozen : find_economy_item_config(kind);
}
