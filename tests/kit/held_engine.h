// An exchange engine whose thread a test can hold inside the hook message
// (3026): whatever is handed to that thread meanwhile waits (datagrams gather
// in its socket, posts fill its queue) until the test lets go.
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
    bool hold() { return postMessage(this->getWnd(), Base::WM_MUTUAL_HOOK, 0, 0) && held.wait(); }
    void letGo() { release.open(); }

protected:
    void onHookMessage(LPARAM) override {
        held.open();
        release.wait(60000);
    }

private:
    waiting::Gate held;
    waiting::Gate release;
};

}  // namespace mutual::test
