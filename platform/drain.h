#pragma once

namespace platform {

// Shuts down the sending side of a connected socket, reads and drops what the peer still
// sends until it closes, a byte budget is spent or a short time has passed, then closes the
// descriptor. Closing a socket with unread input makes the kernel send a reset, which can
// destroy the answer before the peer has read it; draining first avoids that. The number of
// sockets draining at once is bounded; past it a socket is closed at once.
void DrainAndClose(int fd);

// Sockets currently draining (for tests and shutdown).
int DrainingCount();

// Closes every draining socket at once (at shutdown).
void CloseAllDraining();

}  // namespace platform
