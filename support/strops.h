// StrOps: stateless text operations. Every operation that writes to a
// StrBuf appends to what it holds unless it says otherwise.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class StrDict;

class StrOps {
public:
    // ASCII case folding in place.
    static void Lower(StrPtr &text);

    // Hex: OtoX appends two upper-case digits per byte, OtoXLower lower-case
    // ones. XtoO reads count digit pairs (either case; a non-digit reads as
    // 0) into count bytes; callers pass digits / 2, so an odd digit is left.
    static void OtoX(const unsigned char *bytes, int count, StrBuf &out);
    static void OtoX(const StrPtr &bytes, StrBuf &out) {
        OtoX((const unsigned char *)bytes.Text(), bytes.Length(), out);
    }
    static void OtoXLower(const unsigned char *bytes, int count, StrBuf &out);
    static void XtoO(const char *hex, unsigned char *bytes, int count);
    static bool IsHex(const StrPtr &text);
    // 32 hex digits: the text form of an MD5 digest.
    static bool IsHex32(const StrPtr &text) { return text.Length() == 32 && IsHex(text); }
    // A variable name with an index appended ("depotFile0").
    static StrBuf Indexed(const StrPtr &name, int i) {
        StrBuf n(name);
        n << i;
        return n;
    }
    static StrBuf Indexed(const char *name, int i) { return Indexed(StrRef(name), i); }

    // %XX escapes (upper-case digits when writing).
    // EncodeChars: each byte of the set becomes "%" and its code.
    static void EncodeChars(const StrPtr &text, StrBuf &out, const char *set);
    // DecodeChars: "%XX" becomes the byte only when the byte is in the set.
    static void DecodeChars(const StrPtr &text, StrBuf &out, const char *set);
    // DecodeAll: every "%XX" (either case) becomes its byte; "%%" is copied
    // as it is, and so is a "%" not followed by two hex digits.
    static void DecodeAll(const StrPtr &text, StrBuf &out);
    // EncodeNonPrintable: bytes below 128 that are not printable ASCII
    // become "%XX"; bytes of 128 and above count as printable. With
    // encodePercent "%" is escaped too; with alnumOnly every byte below 128
    // that is not a letter or digit is escaped.
    // EncodeNonPrint is the same operation with both options off: two names
    // are in use for it, one implementation serves both.
    static void EncodeNonPrintable(const StrPtr &text, StrBuf &out, bool encodePercent = false, bool alnumOnly = false);
    static void EncodeNonPrint(const StrPtr &text, StrBuf &out) { EncodeNonPrintable(text, out, false, false); }
    // File names: "@", "#", "%", "*" as %40 %23 %25 %2A.
    static void WildToStr(const StrPtr &text, StrBuf &out) { EncodeChars(text, out, "@#%*"); }
    static void StrToWild(const StrPtr &text, StrBuf &out) { DecodeChars(text, out, "@#%*"); }
    // A name pattern as a map pattern: each "*" becomes "..."; a "*" right
    // after "." is also given a positional marker "%%n" (n from 1) before
    // its "...", so the part after the "." can be referred to.
    static void WildToMap(const StrPtr &text, StrBuf &out);

    // The first component after a leading "//": empty when the path does
    // not begin with "//" or has no "/" after the component.
    static void DepotName(const StrPtr &path, StrBuf &out);

    // Splits a line into at most n words at white space (ASCII blanks, tabs
    // and line ends; bytes of 128 and above are never white space). A double
    // quote starts or ends a quoted stretch in which white space belongs to
    // the word; two double quotes inside one give one literal quote. The
    // words are copied into buf (replacing what it held) and words[] points
    // at them; the rest of the line after the n-th word is ignored.
    static int Words(StrBuf &buf, const char *line, char *words[], int n);
    static int Words(StrBuf &buf, const StrPtr &line, char *words[], int n);

    // Splits text in place into at most max lines (the line ends become
    // NULs) and returns how many; text after the max-th line is left as it
    // is. A line ends at "\n", at "\r\n" and, with loneCr, at a "\r" alone;
    // a last line without an end counts. Trigger and command output is
    // split with loneCr (old-style line ends); form values that may carry a
    // lone "\r" inside a line pass false.
    static int Lines(StrBuf &text, char *lines[], int max, bool loneCr = true);

    // Placeholder expansion, appending to out:
    //   "%name%"  the value of name ("" for an unset or empty one)
    //   "%%"      "%"
    //   "%'text'%" the text unchanged
    //   "[prefix%name%suffix|alternative]" prefix, value, suffix when the
    //             value is set and not empty, else the alternative ("|"
    //             and the alternative may be left out); a "[" that holds no
    //             placeholder before its "|" or "]" is plain text.
    // A "%" without a closing "%" is dropped and the rest copied.
    // Unknown names: the three-argument form gives nothing for them, as
    // messages and forms want. The four-argument form writes them back as
    // "%name%" (so a later expansion can still fill them, as trigger
    // command lines need) and, when unknown is given, sets them there with
    // an empty value, so a template can be scanned for the names it uses.
    static void Expand(StrBuf &out, const StrPtr &tmpl, StrDict &dict);
    static void Expand(StrBuf &out, const StrPtr &tmpl, StrDict &dict, StrDict *unknown);

    // Replaces every occurrence of from by to (empty from: a plain copy).
    static void Replace(StrBuf &out, const StrPtr &text, const StrPtr &from, const StrPtr &to);
    static void ReplaceChar(StrPtr &text, char from, char to);

    // A byte count with a unit letter from "BKMGTP": divided by base while
    // it is at least base; the whole number, then "." and the rounded tenth
    // when that digit is not 0 (a tenth that rounds to 10 carries), then the
    // letter. 1536 with base 1024 gives "1.5K".
    static void FmtSize(StrBuf &out, int64_t n, int base);

    // Joins arguments with sep into at most width bytes (the last argument
    // is always written whole, so it can pass the width). Each argument goes
    // through EncodeChars(set) (set may be null) and EncodeNonPrint first.
    // Every argument but the last has a share: width / count, or width / 4
    // for more than four; one longer than its share keeps its first and
    // last (share - 3) / 2 bytes around "..." (whole characters in a
    // Unicode server). Room for the last argument (its length, at most its
    // share) is kept; when the next argument would pass the width,
    // "(" the number of arguments left before the last ")" and sep are
    // written instead of them.
    // Callers differ in how they give the share: this form computes it; the
    // second form takes it from the caller and joins with blanks.
    static void JoinShortened(StrBuf &out, int argc, const StrPtr *argv, int width, char sep, const char *set);
    static void JoinShortened(StrBuf &out, int argc, const char *const *argv, int width, char sep, const char *set);
    static void JoinShortened(int argc, const StrPtr *argv, int width, int argWidth, StrBuf &out);
    static void JoinShortened(int argc, const StrPtr *argv, int width, int argWidth, StrBuf *out) {
        JoinShortened(argc, argv, width, argWidth, *out);
    }
};
