// Signal dispositions, set with sigaction so that they mean the same on
// every thread and survive delivery.
#pragma once

class Signaler {
public:
    using Handler = void (*)(int);
    // A handler with SA_RESTART: interrupted system calls resume.
    static void Catch(int sig, Handler h);
    static void Ignore(int sig);
    static void Default(int sig);
    // The disposition now in force: the handler, or SIG_IGN / SIG_DFL.
    static Handler Current(int sig);
};
