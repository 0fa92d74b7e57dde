#include "proxy/pxtextoutput.h"

#include <cstring>

#include "rpc/rpc.h"

namespace {

// Where a chunk may end without splitting a UTF-8 character: before the
// last character when it does not end inside the chunk.
int Utf8Cut(const char *p, int n) {
    int start = n - 1;
    while (start > 0 && ((unsigned char)p[start] & 0xc0) == 0x80) --start;
    unsigned char lead = (unsigned char)p[start];
    int len = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 1;
    if (start + len > n && start > 0) return start;
    return n;
}

}   // namespace

void PxTextOutput::Send(Rpc *c, const char *text, int length) {
    c->SetVar("data", StrRef(text, length));
    if (noTranslate) c->SetVar("trans", "no");
    c->Invoke("client-OutputText");
}

void PxTextOutput::Write(Rpc *c, const char *bytes, int length) {
    held.Append(bytes, length);
    // The chunks sent are passed over, and what is left moves to the front
    // once: a large write costs its length, not its length times its chunks.
    int at = 0;
    while (at < held.Length()) {
        const int left = held.Length() - at;
        const int n = left < chunkSize ? left : chunkSize;
        const char *p = held.Text() + at;
        int cut = 0;
        for (int i = n - 1; i >= 0; --i) {
            if (p[i] == '\n') {
                cut = i + 1;
                break;
            }
        }
        if (!cut) {
            if (n < chunkSize) break;
            cut = utf8 ? Utf8Cut(p, n) : n;
        }
        Send(c, p, cut);
        at += cut;
    }
    if (at == held.Length()) held.Clear();
    else if (at > 0) {
        StrBuf rest(StrRef(held.Text() + at, held.Length() - at));
        held.Set(rest);
    }
}

void PxTextOutput::Flush(Rpc *c) {
    if (!held.Length()) return;
    Send(c, held.Text(), held.Length());
    held.Clear();
}
