// The application's own socket calls on the handles the library gives it,
// under their BSD names. The build puts this folder on the include path
// (tests/kit/win32/sockets.h is the Windows Sockets form).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
