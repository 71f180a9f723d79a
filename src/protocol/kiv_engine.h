// The engine with Kiv frames: the length in byte 0, the command type in
// byte 6, the checksum last. Received requests are acknowledged at once with
// an 8-byte frame.
#pragma once

#include "engine/mutual_engine.h"
#include "protocol/kiv_rules.h"
#include "protocol/serial_reassembler.h"

namespace mutual {

class CKivEngine : public CMutualEngine {
public:
    CKivEngine() = default;
    ~CKivEngine() override;

protected:
    void onReceive(unsigned char* data, int length) override;
    void logFrame(bool incoming, unsigned long ip, unsigned short port, const unsigned char* data, int length) override;
    // At least 8 bytes, and as many as byte 0 says or two more.
    bool isValidFrame(const unsigned char* data, int length) override;
    int cmdTypeOffset() const override;
    // 0x80 to 0xFF: 0x80 is the acknowledgement of a 0x00 or 0x80 request.
    bool isResponseType(unsigned char cmdType) const override;
    // Every request but 28 and 29.
    bool acknowledges(unsigned char cmdType) const override;
    // The 8-byte acknowledgement, built in the channel's ackFrame and sent
    // back once, on the receiving thread, right after the request was
    // delivered.
    void acknowledge(CPeerChannel* channel, unsigned long ip, unsigned short port, const unsigned char* data,
                     unsigned int length) override;

private:
    KivFrameRules rules;
    SerialReassembler reassembler{rules};
};

}  // namespace mutual
