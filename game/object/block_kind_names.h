#pragma once

// The spelled names of the block kinds, for the named per-kind procedures (`find_wall_in_storage_by_id`,
// `get_wheat_from_chunk`, ...) that forward to the generic rules. The list must follow `Block_Kinds`
// entry for entry; the check below stops the build when it does not.

#include "engine/reflect/type_list.h"
#include "game/object/kinds.h"

#include <type_traits>

#define BLOCK_KIND_NAMES(X) \
    X(bed, Bed)             \
    X(bush, Bush)           \
    X(door, Door)           \
    X(exchange, Exchange)   \
    X(tree, Tree)           \
    X(wall, Wall)           \
    X(wheat, Wheat)         \
    X(workshop, Workshop)   \
    X(ironore, IronOre)

template <class List>
struct Type_List_Tail;
template <class First, class... Rest>
struct Type_List_Tail<Type_List<First, Rest...>> {
    using type = Type_List<Rest...>;
};

#define BLOCK_KIND_NAMES_TYPE(name, Kind) , Kind
static_assert(std::is_same_v<Type_List_Tail<Type_List<void BLOCK_KIND_NAMES(BLOCK_KIND_NAMES_TYPE)>>::type, Block_Kinds>,
              "BLOCK_KIND_NAMES must list the kinds of Block_Kinds in the same order");
#undef BLOCK_KIND_NAMES_TYPE
