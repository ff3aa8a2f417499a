#pragma once

// The end of every CGI run at shutdown. Call it once the event loop has stopped, after
// CRequestSocket::CloseAll(): every worker still running is cancelled and joined, and the
// reference each run holds on its connection is dropped. Programs still running are left to
// run on; the system reaps them once the server has exited.
void ShutdownCgi();
