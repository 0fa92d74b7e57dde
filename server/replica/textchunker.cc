/*
 * Cuts relayed bytes into pieces that end at a line end where there is one, and hands each piece
 * to a sink. The Rpc forms only wrap the sink forms, so both share the same cutting and the same
 * carried bytes. Finish has to follow the last Write, or a carried tail stays unsent.
 */
#include "server/replica/textchunker.h"

#include <algorithm>
#include <cstring>

#include "rpc/rpc.h"

TextChunker::TextChunker(int cap, bool t, bool u) : capacity(std::max(cap, 4)), trans(t), utf8(u) {}

void TextChunker::Send(Rpc *connection, bool trans, const StrPtr &data) {
    connection->SetVar("data", data);
    if (trans) connection->SetVar("trans", "no");
    connection->Invoke("client-OutputText");
}

void TextChunker::Write(Rpc *connection, const char *bytes, int length) {
    Write(bytes, length, [&](const StrPtr &data) { Send(connection, trans, data); });
}

void TextChunker::Finish(Rpc *connection) {
    Finish([&](const StrPtr &data) { Send(connection, trans, data); });
}

// Where a piece ends: after its last line end; without one, all of it, or
// before a last UTF-8 character that is not complete (never nothing).
int TextChunker::Cut(const char *p, int n) const {
    const char *nl = static_cast<const char *>(memrchr(p, '\n', (size_t)n));
    if (nl) return (int)(nl - p) + 1;
    if (!utf8) return n;
    int lead = n - 1;
    while (lead > 0 && n - lead < 4 && ((unsigned char)p[lead] & 0xc0) == 0x80) lead--;
    const unsigned char c = (unsigned char)p[lead];
    const int need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // With "abc" and the first 2 bytes of a 3-byte character, n is 5, lead 3 and need 3, so 3
    // bytes go out and 2 are carried.
    const int cut = lead + need > n ? lead : n;
    return cut > 0 ? cut : n;
}

void TextChunker::Write(const char *bytes, int length, const Sink &sink) {
    while (length > 0) {
        // The room is never zero: Cut takes at least one byte, so fewer than capacity stay
        // carried.
        const int take = std::min(length, capacity - carried.Length());
        carried.Append(bytes, take);
        bytes += take;
        length -= take;
        const int cut = Cut(carried.Text(), carried.Length());
        sink(StrRef(carried.Text(), cut));
        const StrBuf rest(StrRef(carried.Text() + cut, carried.Length() - cut));
        carried.Set(rest);
    }
}

void TextChunker::Finish(const Sink &sink) {
    if (carried.Length()) sink(carried);
    carried.Clear();
}
