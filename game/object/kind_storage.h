#pragma once

// The one storage rule behind the block, entity, task and order storages: a running `count` and one bucket
// array per kind of a family, made from the family's kind list. Every operation that touches several kinds
// visits them in the list's order, which is kind-code order, so with a repeated id the kind of the lower
// code is found first.
//
// The storage checks nothing about ids (0 and repeats are stored like any other) and keeps no index; the
// callers keep ids unique and keep the world's id indexes in step. It never releases memory a stored record
// owns beyond ending the record object when its slot is reused or the storage is reset.

#include "definitions/types.h"
#include "engine/containers/bucket_array.h"
#include "engine/reflect/reflect.h"
#include "engine/reflect/type_list.h"

#include <cstddef>
#include <tuple>
#include <type_traits>

template <class Kind, class List>
struct Type_List_Contains : std::false_type {};
template <class Kind, class... Kinds>
struct Type_List_Contains<Kind, Type_List<Kinds...>> : std::bool_constant<(std::is_same_v<Kind, Kinds> || ...)> {};

template <class Kind, class List>
concept Kind_Of = Type_List_Contains<Kind, List>::value;

// Calls `visit.template operator()<T>()` for each type of the list in order until one returns true.
template <class... Types, class F>
constexpr bool for_each_type_until(Type_List<Types...>, F&& visit) {
    return (visit.template operator()<Types>() || ...);
}

// Every kind record begins with its family base as its first listed member, so a stored record is also a
// record of the base at the same address.
template <class Kind, class Base>
constexpr bool begins_with_family_base() {
    constexpr auto& first = member_at<Kind, 0>;
    return first.base && first.offset == 0 && std::is_same_v<member_type_at<Kind, 0>, Base>;
}

template <class Base, class Kind>
Base& family_base(Kind& record) {
    static_assert(begins_with_family_base<Kind, Base>(), "a kind record must begin with its family base");
    return member_at<Kind, 0>.of(record);
}

template <class Base, class Kind>
const Base& family_base(const Kind& record) {
    static_assert(begins_with_family_base<Kind, Base>(), "a kind record must begin with its family base");
    return member_at<Kind, 0>.of(record);
}

template <class List>
struct Kind_Arrays;
template <class... Kinds>
struct Kind_Arrays<Type_List<Kinds...>> {
    using type = std::tuple<Bucket_Array<Kinds>...>;
};

template <class Base, class List>
struct Kind_Storage {
    using base_type = Base;
    using kinds = List;

    s64 count = 0;  // occupied slots over all the arrays
    typename Kind_Arrays<List>::type arrays;
};

template <class Kind, class Base, class List>
    requires Kind_Of<Kind, List>
Bucket_Array<Kind>& kind_array(Kind_Storage<Base, List>* storage) {
    return std::get<Bucket_Array<Kind>>(storage->arrays);
}

template <class Kind, class Base, class List>
    requires Kind_Of<Kind, List>
const Bucket_Array<Kind>& kind_array(const Kind_Storage<Base, List>* storage) {
    return std::get<Bucket_Array<Kind>>(storage->arrays);
}

// Copies the record into its kind's array; always true. The array follows from the record's type, not from
// the kind member of its header.
template <class Kind, class Base, class List>
    requires Kind_Of<Kind, List>
bool kind_storage_add(Kind_Storage<Base, List>* storage, const Kind& record) {
    bucket_array_add(&kind_array<Kind>(storage), record);
    storage->count += 1;
    return true;
}

// The first stored record of one kind with that id (in bucket and slot order), with its place.
template <class Kind, class Base, class List>
    requires Kind_Of<Kind, List>
Bucket_Slot<Kind> kind_storage_find_slot(const Kind_Storage<Base, List>* storage, u64 id) {
    return bucket_array_find(&kind_array<Kind>(storage),
                             [id](const Kind& record) { return family_base<Base>(record).id == id; });
}

template <class Kind, class Base, class List>
    requires Kind_Of<Kind, List>
Kind* kind_storage_find(const Kind_Storage<Base, List>* storage, u64 id) {
    return kind_storage_find_slot<Kind>(storage, id).record;
}

// The family base of the first stored record of any kind for which `match` holds, kinds in code order.
template <class Base, class List, class Match>
Base* kind_storage_find_first(const Kind_Storage<Base, List>* storage, Match&& match) {
    Base* found = nullptr;
    for_each_type_until(List{}, [&]<class Kind>() {
        Bucket_Slot<Kind> slot =
            bucket_array_find(&kind_array<Kind>(storage), [&](const Kind& record) { return match(family_base<Base>(record)); });
        if (slot.record) found = &family_base<Base>(*slot.record);
        return found != nullptr;
    });
    return found;
}

template <class Base, class List>
Base* kind_storage_find(const Kind_Storage<Base, List>* storage, u64 id) {
    return kind_storage_find_first(storage, [id](const Base& record) { return record.id == id; });
}

// Frees the slot of the first record with that id, kinds in code order; the record's bytes stay. False,
// with nothing changed, when no record has the id. `before_removal` sees the record's base while it is
// still stored, so a caller can release what belongs to it elsewhere first.
template <class Base, class List, class Before>
bool kind_storage_remove(Kind_Storage<Base, List>* storage, u64 id, Before&& before_removal) {
    return for_each_type_until(List{}, [&]<class Kind>() {
        Bucket_Slot<Kind> slot = kind_storage_find_slot<Kind>(storage, id);
        if (!slot.record) return false;
        before_removal(family_base<Base>(*slot.record));
        bucket_array_remove(&kind_array<Kind>(storage), slot.bucket, slot.slot);
        if (storage->count > 0) storage->count -= 1;
        return true;
    });
}

template <class Base, class List>
bool kind_storage_remove(Kind_Storage<Base, List>* storage, u64 id) {
    return kind_storage_remove(storage, id, [](const Base&) {});
}

// Releases every bucket of every kind, in code order, then sets `count` to 0. No pointer into the storage
// stays valid.
template <class Base, class List>
void kind_storage_reset(Kind_Storage<Base, List>* storage) {
    for_each_type(List{}, [&]<class Kind>() { bucket_array_reset(&kind_array<Kind>(storage)); });
    storage->count = 0;
}
