// JSON string bodies.
#pragma once

#include "support/strbuf.h"

// Appends the body of a JSON string (the text between its quotes) with
// the escapes of the JSON standard decoded: \" \\ \/ \b \f \n \r \t and
// "\uXXXX" written as UTF-8 of one to three bytes; a high and low
// surrogate escape in a row are one character (four bytes of UTF-8), as
// the standard means them. "\u0000" and raw control bytes below 0x20 are
// dropped; an unknown or cut-short escape is copied as it stands.
void JsonUnescape(const char *text, int length, StrBuf &out);
