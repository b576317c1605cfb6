#include "targets/server/adapters/world/economy_port.h"

#include "definitions/logger.h"
#include "game/economy/economy_ledger.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_economy_records.h"

void economy_persist_production_event_for_target(const EconomicProductionEvent& event) {
    if (!main_db_backend.conn) return;
    if (const TypeInfo* kind = db_economic_event_unregistered_item_type(main_db_backend, event)) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Economic production event % not written: item kind % has no registry id",
            event.id, type_display_name(kind));
        return;
    }
    // A failed send has been logged by the persistence core; a failure inside a batch comes back to it.
    db_create_economic_production_event(main_db_backend, event);
}

void install_server_economy_persistence_port() {
    install_economy_persistence_port({.persist_production_event = economy_persist_production_event_for_target});
}
