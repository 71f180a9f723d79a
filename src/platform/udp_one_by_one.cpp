/*
 * Handles a batch of datagrams by calling udpReceive or udpSend once per entry, writing each
 * outcome into the caller's array. Receiving stops at the first -1, while sending goes on past
 * failures; a null array gives 0.
 */
#include "platform/udp.h"

namespace mutual::platform {

int receiveOneByOne(SocketHandle socket, ReceivedDatagram* datagrams, int count) {
    int received = 0;
    while (datagrams != nullptr && received < count) {
        ReceivedDatagram& out = datagrams[received];
        const int length = udpReceive(socket, out.buffer, out.capacity, &out.ip, &out.port, &out.size);
        // kDatagramTooLong is -2, so it counts as read: answers of 120, -2 and -1 fill two entries
        // and return 2.
        if (length == -1) break;
        out.length = length;
        ++received;
    }
    return received;
}

int sendOneByOne(SocketHandle socket, OutgoingDatagram* datagrams, int count) {
    int sent = 0;
    for (int i = 0; datagrams != nullptr && i < count; ++i) {
        OutgoingDatagram& datagram = datagrams[i];
        datagram.result = datagram.data == nullptr || datagram.length < 0
                              ? -1
                              : udpSend(socket, datagram.data, datagram.length, datagram.ip, datagram.port);
        datagram.error = datagram.result < 0 ? udpLastError() : 0;
        if (datagram.result >= 0) ++sent;
    }
    return sent;
}

}  // namespace mutual::platform
