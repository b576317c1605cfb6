/*
 * Turns the economy file into the active list of per-item rows and looks rows up in it. Loading
 * goes through three gates, a bounded read, the parse and economy_build_configs, and the first one
 * that fails supplies the defect text. The compiled table then passes through the same builder, so
 * both sources obey the same rules. Lookups return pointers into the runtime's vectors, which must
 * not be kept across a refill of the list.
 */
#include "game/economy/economy_config.h"

#include "definitions/logger.h"
#include "engine/files.h"
#include "engine/paths.h"
#include "engine/reflect/type_list.h"
#include "game/chunk/thread_roles.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/tradeable_items.h"
#include "game/object/records/item.h"
#include "game/item/item_names.h"
#include "game/object/empty.h"
#include "game/object/json_read_failure.h"
#include "game/object/json_rule.h"
#include "game/object/kinds.h"

#include <filesystem>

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
    // The columns are name, base price, minimum daily volume and minimum quote depth. Zero
    // minimums, as for Gold, pass validation only while the kind is not tradeable. A row that
    // breaks a rule stops the process as soon as the fallback is needed.
    file.items = {
        {"Berry", 2, 10, 10},     {"Gold", 1, 0, 0},        {"ItemBed", 20, 1, 1}, {"ItemWheat", 1, 20, 20},
        {"Log", 1, 20, 20},       {"Axe", 3, 0, 0},         {"IronOreItem", 4, 8, 8}, {"Pickaxe", 10, 0, 0},
        {"RawMeat", 4, 8, 8},     {"Bread", 12, 4, 4},      {"Flour", 5, 4, 4},
    };
    return file;
}

bool economy_read_file_text(std::string_view text, EconomyFile& file, std::string* defect) {
    Json_Read_Failure_Capture failure;
    if (json_read_document(text, file, Json_Read{ECONOMY_FILE, true})) return true;
    // An empty text gets its own wording, and the general one covers a failed read for which the
    // capture holds no message.
    if (defect) *defect = text.empty() ? "the file is empty" : failure.first().empty() ? "it is not a valid document" : failure.first();
    return false;
}

bool economy_build_configs(const EconomyFile& file, std::vector<EconomyItemConfig>* out, std::string* defect) {
    // Returns false in every case, so a check can report and leave in one statement.
    auto refused = [defect](std::string text) {
        if (defect) *defect = std::move(text);
        return false;
    };
    if (!out) return refused("no list to fill");
    if (file.version != 1) return refused(sprint("version is %; only 1 is read", file.version));
    out->clear();
    for (const EconomyItemDefinition& row : file.items) {
        const TypeInfo* kind = item_type_from_name(row.item);
        if (!kind || kind == type_of<Empty>()) return refused(sprint("item \"%\" names no item kind", row.item));
        if (row.base_price <= 0) return refused(sprint("% has base_price %; it must be above 0", row.item, row.base_price));
        // Tested before the row is appended, so it is compared with earlier rows only: of two
        // Berry rows, the second is refused.
        if (kind_already_listed(*out, kind)) return refused(sprint("% is listed more than once", row.item));
        // For other kinds the minimums are not checked and may stay at 0.
        if (item_type_is_tradeable(kind) && (row.minimum_daily_volume <= 0 || row.minimum_quote_depth <= 0)) {
            return refused(sprint("% is tradeable and needs minimum_daily_volume and minimum_quote_depth above 0 (it has % and %)",
                                  row.item, row.minimum_daily_volume, row.minimum_quote_depth));
        }
        if (kind == type_of<Gold>() && row.base_price != 1) return refused(sprint("Gold has base_price %; it must be 1", row.base_price));
        out->push_back({kind, row.base_price, row.minimum_daily_volume, row.minimum_quote_depth});
    }
    if (economy_configs_cover_all_items(*out)) return true;
    std::string missing;
    // Only the first uncovered kind, in the order of Item_Kinds, is named.
    for_each_type(Item_Kinds{}, [&]<class Kind>() {
        if (missing.empty() && !kind_already_listed(*out, type_of<Kind>())) missing = type_of<Kind>()->name;
    });
    return refused(sprint("% is missing; every one of the % item kinds needs a row", missing, ECONOMY_ITEM_KIND_COUNT));
}

bool economy_configs_cover_all_items(const std::vector<EconomyItemConfig>& configs) {
    // The size alone proves little: eleven rows with Berry twice and no Log pass here and fail in
    // the count per kind below.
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
    std::string defect;
    if (!file_exists(path)) {
        defect = std::filesystem::exists(path) ? "it is not a regular file" : "there is no such file";
    } else if (!read_entire_file_at_most(path, ECONOMY_FILE_BYTE_LIMIT, text)) {
        defect = sprint("it cannot be read or is larger than % bytes", ECONOMY_FILE_BYTE_LIMIT);
    } else if (economy_read_file_text(text, file, &defect) && economy_build_configs(file, &economy.configs, &defect)) {
        // Reached only when parse and validation both passed, so the version belongs to the rows
        // just built.
        economy.config_version = file.version;
        return;
    }
    const EconomyFile defaults = make_default_economy_file();
    // A file refused at its fifth row has left four rows in the active list; the builder clears
    // them first, so the two sources are not mixed.
    const bool valid = economy_build_configs(defaults, &economy.configs);
    economy.config_version = defaults.version;
    log(LOG_ERROR, LOG_TOPIC_CONTENT, "Invalid or missing %. Using compiled economic defaults.", ECONOMY_FILE);
    // The line above says only that the file was not taken; the operator needs to know what to mend.
    log(LOG_WARNING, LOG_TOPIC_CONTENT, "% was not taken: %.", ECONOMY_FILE, defect);
    // Checked after the log lines, so the reason the file was refused is already written when the
    // process stops.
    if (!valid) fatal_assertion("compiled economy configuration must be valid");
}

const EconomyItemConfig* find_economy_item_config(const TypeInfo* kind) {
    return first_config_of(economy_runtime.configs, kind);
}

const EconomyItemConfig* economy_frozen_item_config(const TypeInfo* kind) {
    const EconomyItemConfig* frozen = first_config_of(economy_runtime.frozen_configs, kind);
    // The result is still null when neither list has the kind.
    return frozen ? frozen : find_economy_item_config(kind);
}
