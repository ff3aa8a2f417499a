// Program runs. Until the CGI gateway is in place a program target is not implemented.

#include "http/request.h"
#include "http/request_socket.h"

bool CRequestSocket::StartCgi() {
  SendError(501);
  return false;
}

void CRequestSocket::OnCgiDone() {}
