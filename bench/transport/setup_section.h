#pragma once

namespace bench::transport {

// Times ICE plus DTLS set-up on 127.0.0.1 beside the DTLS handshake alone on the simulated
// network and ICE alone; false when a run failed or a run left sockets or threads behind.
bool setupSection();

}  // namespace bench::transport
