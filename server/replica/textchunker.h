// TextChunker: file content relayed from another server, sent on to a
// client as "client-OutputText" messages of at most a capacity each. A
// message ends after its last line end; the bytes after it are carried
// to the front of the next. A piece without a line end goes whole, or,
// when cutting at UTF-8 characters, without a last character that is not
// complete yet (carried instead). Finish sends what is carried.
#pragma once

#include <functional>

#include "support/strbuf.h"

class Rpc;

class TextChunker {
public:
    // What each message is handed to: its data.
    using Sink = std::function<void(const StrPtr &data)>;

    // trans: each message also carries "trans" "no".
    TextChunker(int capacity, bool trans, bool utf8);

    // On a connection: each message is "client-OutputText" with "data".
    void Write(Rpc *connection, const char *bytes, int length);
    void Finish(Rpc *connection);

    // The same cutting, each message handed to sink.
    void Write(const char *bytes, int length, const Sink &sink);
    void Finish(const Sink &sink);

private:
    static void Send(Rpc *connection, bool trans, const StrPtr &data);
    int Cut(const char *p, int n) const;

    int capacity;
    bool trans;
    bool utf8;
    StrBuf carried;
};
