// Thread: one unit of work a threader runs inline, in a forked worker or in
// a detached thread. The threader deletes it when Run returns.
#pragma once

class Thread {
public:
    virtual ~Thread() = default;
    virtual void Run() = 0;
};
