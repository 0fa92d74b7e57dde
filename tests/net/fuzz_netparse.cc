// Fuzz target for what the network layer reads from users and peers:
// the first byte picks the reader, the rest is its input.
#include <cstddef>
#include <cstdint>

#include "net/faulttransport.h"
#include "net/netbuffer.h"
#include "net/nethostpattern.h"
#include "net/netportparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    StrBuf text((const char *)data + 1, (int)(size - 1));
    Error e;
    switch (data[0] % 3) {
    case 0: {
        NetPortParser p(text, &e);
        StrBuf hp;
        p.HostPort(hp);
        if (e.Test() && p.Kind() != NK_NONE) __builtin_trap();
        break;
    }
    case 1: {
        // Pattern against itself and against fixed addresses.
        NetHostPattern p(text);
        (void)NetHostPattern::Matches(p, text);
        (void)NetHostPattern::Matches(NetHostPattern("10.1.2.3"), text);
        (void)NetHostPattern::Matches(NetHostPattern("proxy-2001:db8::1"), text);
        if (p.IsAddress() && (p.PrefixLen() < 0 || p.PrefixLen() > 128)) __builtin_trap();
        break;
    }
    default: {
        // Received bytes taken as a compressed stream.
        NetTransport *a, *b;
        NetMemoryPipe::Make(&a, &b);
        NetBuffer in(b);
        in.RecvCompressed(&e);
        a->SendAll(text.Text(), text.Length(), &e);
        a->Close();
        delete a;
        char buf[4096];
        while (in.Receive(buf, sizeof(buf), &e) > 0) {}
        break;
    }
    }
    return 0;
}
