/*
 * Copies content between a caller and an inner handle while replacing keywords, with one state
 * machine, Step, serving both directions. Read points Step's input window at the member buffer and
 * its output window at the caller's memory; Write does the reverse. The state, the pending text
 * and the emit offset survive between calls, so a candidate may be split anywhere across them.
 * After writing, Close must run to send what is still held.
 */
#include "lbr/lbrkeyed.h"

#include <cstring>

#include "lbr/msglbrsvc.h"
#include "support/tunables.h"

namespace {

// Longest keyword candidate kept while looking for its closing "$".
int MaxKeywordLength() { return Tunables::Get(TN_LBR_RCS_MAXLEN); }

}   // namespace

LbrKeyed::LbrKeyed(Lbr *i, StrDict *k) : Lbr(i->File(), i->Rev()), inner(i), keywords(k) {
    name.Set(i->Name());
    type = i->Type();
}

LbrKeyed::~LbrKeyed() {
    delete inner;
    delete keywords;
}

int LbrKeyed::Open(int m, Error *e) {
    state = COPY;
    emit = 0;
    pending.Clear();
    innerEnded = false;
    inner->Open(m, e);
    mode = m;
    buffer.resize((size_t)BufferSize());
    in = inEnd = nullptr;
    out = buffer.data();
    outEnd = out + buffer.size();
    isOpen = !e->Test();
    return isOpen;
}

// Returns when it needs input or output room, or on error; the caller refills or empties a window
// and calls again, and the state resumes where it stopped.
void LbrKeyed::Step(Error *e) {
    for (;;) {
        switch (state) {
        case COPY: {
            bool dollar = false;
            while (in < inEnd && out < outEnd) {
                char c = *in++;
                *out++ = c;
                if (c == '$') {
                    dollar = true;
                    break;
                }
            }
            if (!dollar) return;
            pending.Clear();
            state = COLLECT;
            break;
        }
        case COLLECT: {
            const char *d = in < inEnd ? (const char *)memchr(in, '$', (size_t)(inEnd - in)) : nullptr;
            const char *spanEnd = d ? d + 1 : inEnd;
            const char *p = in;
            while (p < spanEnd && *p != '\n' && *p != '\0') ++p;
            // The input position stays put here, so COPY passes this span later, and a "$" at its
            // end can open a new candidate.
            if (p < spanEnd) {
                // No keyword: what was collected goes out as it is, and the
                // span is copied from the input.
                state = EMIT;
                emit = 0;
                break;
            }
            if (pending.Length() > MaxKeywordLength()) {
                e->Set(MsgLbrSvc::KeywordLongLine) << file << MaxKeywordLength();
                e->Set(MsgLbrSvc::KeywordMalformed) << file;
                return;
            }
            pending.Append(in, (int)(spanEnd - in));
            in = spanEnd;
            if (!d) return;   // more input needed
            const char *t = pending.Text();
            const char *colon = (const char *)memchr(t, ':', (size_t)pending.Length());
            // Without a colon the length drops the closing "$", so "Id$" and "Id: old $" both give
            // "Id".
            int nameLen = colon ? (int)(colon - t) : pending.Length() - 1;
            keyword.Set(t, nameLen);
            StrPtr *value = keywords ? keywords->GetVar(keyword) : nullptr;
            if (value) {
                // The opening "$" already went out in COPY, so the replacement starts at the name:
                // with the value 7, "$Id$" leaves "Id: 7 $" to emit.
                pending.Set(keyword);
                if (value->Length()) {
                    pending.Append(": ");
                    pending.Append(*value);
                    pending.Append(" $");
                } else {
                    pending.Append("$");
                }
            } else {
                // Not a keyword: its closing "$" may open the next one.
                pending.SetLength(pending.Length() - 1);
                // In "$5 $Id$" this emits "5 " and hands the second "$" back to COPY, which opens
                // the next candidate with it.
                --in;
            }
            state = EMIT;
            emit = 0;
            break;
        }
        case EMIT: {
            int left = pending.Length() - emit;
            int room = (int)(outEnd - out);
            int n = left < room ? left : room;
            memcpy(out, pending.Text() + emit, (size_t)n);
            out += n;
            emit += n;
            if (emit < pending.Length()) return;
            state = COPY;
            break;
        }
        }
    }
}

int LbrKeyed::Read(char *buf, int size, Error *e) {
    if (size <= 0) return 0;
    out = buf;
    outEnd = buf + size;
    while (out < outEnd) {
        if (in == inEnd && !innerEnded) {
            int n = inner->Read(buffer.data(), (int)buffer.size(), e);
            if (e->Test()) return 0;
            if (n <= 0) {
                innerEnded = true;
            } else {
                in = buffer.data();
                inEnd = in + n;
            }
        }
        if (in == inEnd && innerEnded) {
            // At the end of the content an unclosed candidate is first emitted as collected; COPY
            // with no input left then ends the loop.
            if (state == COPY) break;
            if (state == COLLECT) {
                state = EMIT;
                emit = 0;
            }
        }
        Step(e);
        if (e->Test()) return 0;
    }
    return (int)(out - buf);
}

void LbrKeyed::Flush(Error *e) {
    inner->Write(buffer.data(), (int)(out - buffer.data()), e);
    out = buffer.data();
}

void LbrKeyed::Write(const char *data, int length, Error *e) {
    if (length <= 0) return;
    in = data;
    inEnd = data + length;
    do {
        Step(e);
        if (e->Test()) break;
        // A part-filled buffer waits for the next Write or Close, as does pending text cut off by
        // a full buffer when the input runs out.
        if (out == outEnd) Flush(e);
        if (e->Test()) break;
    } while (in < inEnd);
    in = inEnd = nullptr;
}

void LbrKeyed::Close(Error *e) {
    isOpen = 0;
    // Reading leaves no output to drain; after writing, an unclosed candidate goes out unchanged.
    if (mode && !e->Test()) {
        in = inEnd = nullptr;
        if (state == COLLECT) {
            state = EMIT;
            emit = 0;
        }
        while (state != COPY && !e->Test()) {
            Step(e);
            if (out == outEnd) Flush(e);
        }
        if (!e->Test() && out > buffer.data()) Flush(e);
    }
    inner->Close(e);
}
