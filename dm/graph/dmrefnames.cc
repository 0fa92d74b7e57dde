/*
 * Checks a reference name character by character, then by component, then at its ends, and
 * completes a name without a slash from the default prefix. The order decides which fault is
 * reported when there are several. Every failure sets e and returns 6; the caller's name is
 * changed only once all the character checks have passed.
 */
#include <cstring>

#include "dm/graph/dmrefs.h"
#include "dm/graph/msggraphdata.h"
#include "schema/graphvocab.h"

namespace {

int BadChar(const StrPtr &c, Error *e) {
    e->Set(MsgGraphData::RefBadChar) << c;
    return 6;
}

int BadSequence(const StrPtr &s, Error *e) {
    e->Set(MsgGraphData::RefBadSequence) << s;
    return 6;
}

// git refuses a component that ends in ".lock" (its lock files) or, in a
// name completed with a prefix, begins with ".".
bool EndsInLock(const char *from, const char *to) { return to - from >= 5 && !memcmp(to - 5, ".lock", 5); }

}   // namespace

int ValidateReferenceName(StrBuf &name, const StrPtr &defaultPrefix, Error *e) {
    const char *p = name.Text(), *end = name.End();
    if (p == end) {
        // Completed, it would be the prefix alone.
        e->Set(MsgGraphData::RefUnqualified);
        return 6;
    }
    bool slash = false;
    for (const char *q = p; q < end; ++q) {
        const unsigned char c = (unsigned char)*q;
        const char next = q + 1 < end ? q[1] : 0;
        // strchr also finds the terminating zero, so the second test keeps a zero byte out of this
        // case; it is refused as a control character below.
        if (strchr(" *:?[\\^~", c) && c) return BadChar(StrRef(q, 1), e);
        if (c == '@') {
            if (next == '{') return BadSequence(StrRef(q, 2), e);
            // A lone "@" is refused, but the character may appear inside a longer name.
            if (end - p == 1) return BadChar(StrRef(q, 1), e);
            continue;
        }
        if (c == '/') {
            slash = true;
            // At the end of the name next is 0, so a trailing slash gets past this and is caught
            // by the check of the last character.
            if (next == '.' || next == '/') return BadSequence(StrRef(q, 2), e);
            continue;
        }
        if (c == '.') {
            if (next == '.') return BadSequence(StrRef(q, 2), e);
            continue;
        }
        if (c < 0x20 || c >= 0x7f) return BadChar(StrRef("control"), e);
    }
    // Components ending in ".lock", in the order they come.
    for (const char *from = p; from <= end;) {
        const char *slashAt = (const char *)memchr(from, '/', (size_t)(end - from));
        const char *to = slashAt ? slashAt : end;
        if (EndsInLock(from, to)) return BadSequence(StrRef(".lock"), e);
        // After the last component from becomes end + 1, which stops the loop.
        from = to + 1;
    }
    if (*p == '/') return BadChar(StrRef("/"), e);
    if (end[-1] == '.' || end[-1] == '/') return BadChar(StrRef(end - 1, 1), e);
    if (!slash) {
        if (!defaultPrefix.Length()) {
            e->Set(MsgGraphData::RefUnqualified);
            return 6;
        }
        // Once completed, the dot would begin a component: ".x" with the prefix "refs/heads" would
        // become "refs/heads/.x".
        if (*p == '.') return BadChar(StrRef("."), e);
        StrBuf full(defaultPrefix);
        // The prefix may come with or without its slash: "refs/heads" and "refs/heads/" both turn
        // "main" into "refs/heads/main".
        if (defaultPrefix.End()[-1] != '/') full << "/";
        full << name;
        name.Set(full);
    }
    int type = 6;
    // The type is derived from the completed name, so this step can still fail after name has been
    // rewritten.
    RefTypeOfName(type, name, e);
    return e->Test() ? 6 : type;
}
