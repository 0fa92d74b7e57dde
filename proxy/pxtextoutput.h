// PxTextOutput: text that the proxy delivers itself ("client-OutputText")
// goes to the client in whole lines: each message holds at most one chunk
// and ends at its last newline; what follows waits for the next write or
// the flush. A chunk without a newline goes whole, with the utf8 flag cut
// before a character the chunk would split.
#pragma once

#include "support/strbuf.h"

class Rpc;

class PxTextOutput {
public:
    explicit PxTextOutput(int chunk = 8192) : chunkSize(chunk > 0 ? chunk : 1) {}

    void SetChunkSize(int n) { chunkSize = n > 0 ? n : 1; }
    void SetNoTranslate(bool on) { noTranslate = on; }
    void SetUtf8(bool on) { utf8 = on; }

    void Write(Rpc *connection, const char *bytes, int length);
    void Flush(Rpc *connection);
    int Held() const { return held.Length(); }

private:
    void Send(Rpc *connection, const char *text, int length);

    StrBuf held;
    int chunkSize;
    bool noTranslate = false;
    bool utf8 = false;
};
