#pragma once

// One node packet through the node router (`server_node_process_event`), received first from a peer bound
// to a node by its HELLO and then from a peer that never sent one, on a discovery of its own whose state is
// put back before each packet. The peers are slots of the real node host marked connected; nothing is
// sent on the network (the host is never serviced) and names are never looked up.
//
// True when what must hold held: a packet the handlers found malformed left every node record and every
// peer binding as it was, and the node list stayed within its capacity. Crashes and sanitizer reports end
// the process.

#include <cstddef>
#include <cstdint>

bool fuzz_node_packet(const std::uint8_t* data, std::size_t size);
