/*
 * Turns the JSON a second-factor trigger prints into a small result struct. JsonTokenize makes a
 * flat list in text order where a token names its parent by index, so a value sits right after its
 * key and lookups scan the list without recursion. Both parsers reset the answer, tokenize, then
 * look up keys under token 0, the root object. They set the result only once the answer has been
 * read, so a return on a JSON error leaves it at -1 with e set.
 */
#include "server/auth/rh2faanswer.h"

#include <cstring>

#define JSMN_STATIC
#define JSMN_PARENT_LINKS
#include <jsmn.h>

#include "server/auth/msglogin.h"
#include "support/json.h"

namespace {

// An answer with status, message and methodlist takes 7 tokens including the root, and a method
// takes 3 more: 24 methods make 79 and fit, 25 make 82 and fail with TooManyTokens.
constexpr int PreLimit = 80;
constexpr int AnswerLimit = 16;

bool IsInteger(const StrPtr &s) {
    const char *p = s.Text();
    if (*p == '-' || *p == '+') p++;
    if (!*p) return false;
    for (; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

void WrongType(int index, int expected, int observed, Error *e) {
    e->Set(MsgJson::WrongType) << index << JsonTypeName(expected) << JsonTypeName(observed);
}

}   // namespace

const char *JsonTypeName(int kind) {
    switch (kind) {
    case JSON_UNDEFINED: return "undefined";
    case JSON_OBJECT: return "object";
    case JSON_ARRAY: return "array";
    case JSON_STRING: return "string";
    case JSON_PRIMITIVE: return "atom";
    default: return "unknown";
    }
}

int JsonTokenize(const StrPtr &text, int limit, JsonTokens &out, Error *e) {
    out.clear();
    std::vector<jsmntok_t> raw((size_t)limit);
    jsmn_parser p;
    jsmn_init(&p);
    int n = jsmn_parse(&p, text.Text(), (size_t)text.Length(), raw.data(), (unsigned)limit);
    if (n == JSMN_ERROR_NOMEM) {
        e->Set(MsgJson::TooManyTokens) << limit;
        return -1;
    }
    if (n == JSMN_ERROR_PART) {
        e->Set(MsgJson::MissingTokens);
        return -1;
    }
    // Empty or blank text gives a count of 0, which is refused here too; the later read of out[0]
    // depends on that.
    if (n <= 0) {
        e->Set(MsgJson::BadSyntax);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const jsmntok_t &r = raw[(size_t)i];
        JsonToken t;
        // The number is copied as it is, so JsonKind must number its kinds the way jsmn does.
        t.kind = (int)r.type;
        t.start = r.start;
        t.end = r.end;
        t.size = r.size;
        t.parent = r.parent;
        // A token the tokenizer left open has no end: it cannot be read.
        if (t.start < 0 || t.end < t.start || t.end > text.Length()) {
            e->Set(MsgJson::MissingTokens);
            out.clear();
            return -1;
        }
        out.push_back(t);
    }
    if (out[0].kind != JSON_OBJECT) {
        WrongType(0, JSON_OBJECT, out[0].kind, e);
        out.clear();
        return -1;
    }
    return n;
}

void JsonText(const StrPtr &text, const JsonToken &t, StrBuf &out) {
    out.Clear();
    if (t.start >= 0 && t.end >= t.start && t.end <= text.Length()) out.Append(text.Text() + t.start, t.end - t.start);
}

// The parent test keeps nested keys apart: in {"a":{"status":0}} the inner status has parent 2, so
// a search under 0 misses it. Bytes are compared as written, so a key spelled with escapes does
// not match, and of duplicate keys the first wins.
int JsonFindKey(const StrPtr &text, const JsonTokens &t, int start, int parent, const char *key) {
    const int klen = (int)strlen(key);
    for (int i = start < 0 ? 0 : start; i < (int)t.size(); i++) {
        const JsonToken &k = t[(size_t)i];
        if (k.parent != parent || k.kind != JSON_STRING) continue;
        if (k.end - k.start == klen && !memcmp(text.Text() + k.start, key, (size_t)klen)) return i;
    }
    return -1;
}

bool JsonGetValue(const StrPtr &text, const JsonTokens &t, int parent, const char *key, int kind, StrBuf &out) {
    int k = JsonFindKey(text, t, 0, parent, key);
    if (k < 0 || k + 1 >= (int)t.size()) return false;
    const JsonToken &v = t[(size_t)k + 1];
    // A key without a value is followed by a token with another parent, which must not be read as
    // its value; out is then left untouched.
    if (v.kind != kind || v.parent != k) return false;
    JsonUnescape(text.Text() + v.start, v.end - v.start, out);
    return true;
}

void ParsePreSecondFactor(const StrPtr &output, PreSecondFactorAnswer &a, Error *e) {
    a = PreSecondFactorAnswer();
    JsonTokens t;
    if (JsonTokenize(output, PreLimit, t, e) < 0) return;
    const int n = (int)t.size();

    // The message as it stands; the status as a string or a number.
    int k = JsonFindKey(output, t, 0, 0, "message");
    if (k >= 0 && k + 1 < n && t[(size_t)k + 1].parent == k) JsonText(output, t[(size_t)k + 1], a.message);
    k = JsonFindKey(output, t, 0, 0, "status");
    const JsonToken *sv = k >= 0 && k + 1 < n ? &t[(size_t)k + 1] : nullptr;
    if (!sv || sv->parent != k || (sv->kind != JSON_STRING && sv->kind != JSON_PRIMITIVE)) {
        e->Set(MsgJson::KeyNotFound) << "status" << 0;
        return;
    }
    StrBuf statusText;
    JsonText(output, *sv, statusText);
    // Only a whole number decides; "2x" approves nothing.
    const int status = IsInteger(statusText) ? statusText.Atoi() : 1;

    if (status == 2) {
        a.result = 2;
        return;
    }
    if (status != 0) {
        if (a.message.IsEmpty()) a.message.Set("The trigger has indicated an error");
        a.result = 1;
        return;
    }
    int list = JsonFindKey(output, t, 0, 0, "methodlist");
    if (list < 0) {
        e->Set(MsgJson::KeyNotFound) << "methodlist" << 0;
        return;
    }
    const int arr = list + 1;
    if (arr >= n) {
        e->Set(MsgJson::MissingTokens);
        return;
    }
    if (t[(size_t)arr].kind != JSON_ARRAY) {
        WrongType(arr, JSON_ARRAY, t[(size_t)arr].kind, e);
        return;
    }
    std::vector<std::pair<StrBuf, StrBuf>> methods;
    // An entry is three tokens: its array, the id and the description. In
    // {"status":0,"methodlist":[["a","b"],["c","d"]]} arr is 4, i takes 5 and 8 and stops at 11,
    // the end. A key after the list stops the loop too, as its parent is not arr.
    for (int i = arr + 1; i < n && t[(size_t)i].parent == arr; i += 3) {
        if (t[(size_t)i].kind != JSON_ARRAY) {
            WrongType(i, JSON_ARRAY, t[(size_t)i].kind, e);
            return;
        }
        if (i + 2 >= n) {
            e->Set(MsgJson::MissingTokens);
            return;
        }
        for (int j = i + 1; j <= i + 2; j++) {
            if (t[(size_t)j].kind != JSON_STRING) {
                WrongType(j, JSON_STRING, t[(size_t)j].kind, e);
                return;
            }
            // In [["a"],"b"] the third token is a string but belongs to the outer list, which only
            // its parent shows.
            if (t[(size_t)j].parent != i) {
                e->Set(MsgJson::WrongParent) << j << i << t[(size_t)j].parent;
                return;
            }
        }
        StrBuf id, desc;
        JsonUnescape(output.Text() + t[(size_t)i + 1].start, t[(size_t)i + 1].end - t[(size_t)i + 1].start, id);
        JsonUnescape(output.Text() + t[(size_t)i + 2].start, t[(size_t)i + 2].end - t[(size_t)i + 2].start, desc);
        methods.emplace_back(id, desc);
    }
    // Handed over once the loop has accepted the entries, so a bad entry leaves a.methods empty.
    a.methods = std::move(methods);
    a.result = 0;
}

void ParseSecondFactor(const StrPtr &output, SecondFactorAnswer &a, Error *e) {
    a = SecondFactorAnswer();
    JsonTokens t;
    if (JsonTokenize(output, AnswerLimit, t, e) < 0) return;
    // These four are optional and stay empty when missing or not strings. The status below must be
    // a bare atom: a quoted "0" counts as not found.
    JsonGetValue(output, t, 0, "scheme", JSON_STRING, a.scheme);
    JsonGetValue(output, t, 0, "challenge", JSON_STRING, a.challenge);
    JsonGetValue(output, t, 0, "message", JSON_STRING, a.message);
    JsonGetValue(output, t, 0, "token", JSON_STRING, a.token);
    StrBuf status;
    if (!JsonGetValue(output, t, 0, "status", JSON_PRIMITIVE, status)) {
        e->Set(MsgJson::KeyNotFound) << "status" << 0;
        return;
    }
    // true, false and null are no status: a failure.
    if (!IsInteger(status)) a.m = 1;
    else a.m = status.Atoi() == 2 ? 2 : status.Atoi() == 0 ? 0 : 1;
}

int SecondFactorScheme(const StrPtr &word) {
    static const char *const names[] = {"otp-generated", "otp-requested", "challenge", "external"};
    for (int i = 0; i < 4; i++)
        if (word == names[i]) return i + 1;
    return 0;
}

const char *SecondFactorSchemeName(int scheme) {
    switch (scheme) {
    case 1: return "otp-generated";
    case 2: return "otp-requested";
    case 3: return "challenge";
    case 4: return "external";
    default: return "unknown";
    }
}
