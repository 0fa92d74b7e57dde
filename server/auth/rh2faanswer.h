// The JSON answers of second-factor trigger programs, read with a bounded
// tokenizer: "auth-pre-2fa" lists methods or approves (at most 80 tokens),
// "auth-init-2fa" and "auth-check-2fa" give a status, a scheme, a
// challenge, a token and a message (at most 16 tokens). Nothing here reads
// past the text it is given; a malformed answer is an error in e.
#pragma once

#include <utility>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

enum JsonKind { JSON_UNDEFINED = 0, JSON_OBJECT = 1, JSON_ARRAY = 2, JSON_STRING = 3, JSON_PRIMITIVE = 4 };

struct JsonToken {
    int kind = JSON_UNDEFINED;
    int start = -1, end = -1;   // byte offsets of the token's text
    int size = 0;               // members (objects, arrays) or 1 for a key
    int parent = -1;
};

using JsonTokens = std::vector<JsonToken>;

// At most limit tokens, the first an object; the count, or -1 with e set.
int JsonTokenize(const StrPtr &text, int limit, JsonTokens &out, Error *e);
// The first token at or after start whose parent is parent, that is a
// string and whose text is exactly key; -1 when none.
int JsonFindKey(const StrPtr &text, const JsonTokens &t, int start, int parent, const char *key);
// Appends the unescaped value of the key when the token after it has the
// kind and the key as parent; true when it did.
bool JsonGetValue(const StrPtr &text, const JsonTokens &t, int parent, const char *key, int kind, StrBuf &out);
const char *JsonTypeName(int kind);
// A token's raw text.
void JsonText(const StrPtr &text, const JsonToken &t, StrBuf &out);

// "auth-pre-2fa": result -1 a JSON error (e says which), 0 methods listed,
// 1 refused (message says why), 2 approved without a second factor.
struct PreSecondFactorAnswer {
    int result = -1;
    StrBuf message;
    std::vector<std::pair<StrBuf, StrBuf>> methods;   // id, description
};
void ParsePreSecondFactor(const StrPtr &output, PreSecondFactorAnswer &a, Error *e);

// "auth-init-2fa" and "auth-check-2fa": m -1 a JSON error, 0 success,
// 1 failure, 2 pending.
struct SecondFactorAnswer {
    int m = -1;
    StrBuf scheme, challenge, message, token;
};
void ParseSecondFactor(const StrPtr &output, SecondFactorAnswer &a, Error *e);

// The scheme number of a word (1-4), 0 for an unknown word, and back
// ("unknown" outside 1-4).
int SecondFactorScheme(const StrPtr &word);
const char *SecondFactorSchemeName(int scheme);
