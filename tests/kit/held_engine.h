// An exchange engine whose thread a test can hold inside a message of the
// test's own (3026, which the engine passes on as one it does not handle):
// whatever is handed to that thread meanwhile waits (datagrams gather in its
// socket, posts fill its queue) until the test lets go.
#pragma once

#include "kit/wait.h"
#include "mutual/message_window.h"

namespace mutual::test {

template <class Base>
class HeldEngine : public Base {
public:
    template <class... Args>
    explicit HeldEngine(Args... args) : Base(args...) {}
    ~HeldEngine() override {
        release.open();
        this->shutdown();
    }

    // Answers once the engine thread is held.
    static constexpr UINT kHoldMessage = 3026;

    bool hold() { return postMessage(this->getWnd(), kHoldMessage, 0, 0) && held.wait(); }
    void letGo() { release.open(); }

protected:
    void onOtherMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg != kHoldMessage) {
            Base::onOtherMessage(msg, wParam, lParam);
            return;
        }
        held.open();
        release.wait(60000);
    }

private:
    waiting::Gate held;
    waiting::Gate release;
};

}  // namespace mutual::test
