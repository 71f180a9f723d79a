// A serial port that cuts its bytes into length-prefixed frames and posts
// each one in a pooled packet to the application's window.
#pragma once

#include <atomic>
#include <cstdint>

#include "mutual/win_types.h"
#include "support/packet_pool.h"
#include "transport/serial_port.h"

namespace mutual {

class CEventSerialPort : public CSerialPort {
public:
    static constexpr unsigned long kDefaultMessage = WM_USER + 103;

    CEventSerialPort();
    ~CEventSerialPort() override;

    // Sets the window and message, then opens the port.
    bool openPort(unsigned char port, unsigned int baud, HWND hwnd, unsigned long msg);
    void recoverPacket(CPacket* packet);

    CPacketPool pool;

protected:
    void onReceive(unsigned char* data, int length) override;

private:
    void postFrame(const unsigned char* frame, int length);

    std::atomic<HWND> userWnd{nullptr};
    std::atomic<unsigned long> userMsg{kDefaultMessage};
    std::uint8_t pending[256];  // an incomplete frame waiting for its rest
    int pendingCount = 0;
};

}  // namespace mutual
