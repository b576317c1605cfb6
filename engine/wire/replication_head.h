#pragma once

// The three head bytes of a replication message: PACKET_TYPE REPLICATION, the replication type and the
// object type code. The body that follows belongs to the replication code.

#include "engine/wire/packet.h"
#include "engine/wire/packet_type.h"
#include "engine/wire/wire_rule.h"

#include <type_traits>

enum class REPLICATION_TYPE : u8 {
    NONE = 0,
    UPSERT = 1,
    UPDATE = 2,
    DESTROY = 3,
};
REFLECT_ENUM(REPLICATION_TYPE, NONE, UPSERT, UPDATE, DESTROY);
inline void format_value(Format_Buffer& out, REPLICATION_TYPE value) { format_protocol_enum(out, value); }

// `object_type` is the object model's one-byte OBJECT_TYPE code.
template <class Object_Type_Code>
    requires std::is_enum_v<Object_Type_Code> && (sizeof(Object_Type_Code) == 1)
void packet_begin_replication(Packet& packet, REPLICATION_TYPE replication, Object_Type_Code object_type) {
    packet_write(packet, PACKET_TYPE::REPLICATION);
    packet_write(packet, replication);
    packet_write(packet, object_type);
}
