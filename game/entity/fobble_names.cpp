/*
 * Draws a fobble's given name at random from a fixed table and returns it as a string of its own.
 */
#include "game/entity/fobble_names.h"

#include "definitions/context.h"

// Fewer names than FOBBLE_NAME_COUNT would still compile and leave empty names at the end.
const std::array<std::string_view, FOBBLE_NAME_COUNT> fobble_names = {
    "Bramble", "Tansy",  "Wren",   "Moss",    "Clover",  "Thistle", "Fennel", "Juniper",  "Sorrel",
    "Hazel",   "Nettle", "Rowan",  "Pebble",  "Tuft",    "Barley",  "Quill",  "Minnow",   "Bracken",
    "Dewdrop", "Sage",   "Tumble", "Willow",  "Acorn",   "Burdock", "Puddle", "Marigold", "Sprig",
};

std::string generate_fobble_name() {
    return std::string(fobble_names[thread_random_u64() % FOBBLE_NAME_COUNT]);
}
