/*
 * Answers 0 for every handle, INVALID_SOCKET included, without touching the socket.
 */
#include "framework/Vsk_SocketWrapper.h"

int Vsk_SocketWrapper::EnableSIOFastPath(SOCKET)
{
    return 0;
}
