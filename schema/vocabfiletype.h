// Depot file types: the 32-bit code of a revision's or open file's type,
// its text form (a base name and "+" modifier letters), merging, the
// compatibility of kinds and the short code sent to clients.
//
// Code layout:
//   0x0000000f storage: 0 RCS deltas (D), 1 full (F), 2 T, 3 compressed
//              (C), 8 archive trigger (X), 5 none given (partial, auto)
//   0x00000030 keywords: 0x20 all (k), 0x10 Id and Header only (ko)
//   0x00000040 exclusive open (l)
//   0x00000080 limited stored revisions (S), count code in 0x00000f00
//   0x00020000 executable (x)    0x00100000 writable (w)
//   0x00200000 modification time (m)
//   0x00400000 carried through merges into the client code (no text)
//   0x010d0000 kind: 0 text, 0x10000 binary, 0x40000 symlink, 0x80000
//              unicode, 0x50000 resource, 0xd0000 apple, 0x1040000 utf8,
//              0x1080000 utf16, 0x1000000 partial, 0x1010000 automatic
// The code 0xffff as a whole means unset.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

struct DmvFileType {
    static constexpr int Unset = 0xffff;
    static constexpr int KindMask = 0x010d0000;
    static constexpr int StorageMask = 0x0f;
    static constexpr int CountMask = 0x0f00;
    static constexpr int Partial = 0x01000000;
    static constexpr int Automatic = 0x01010000;

    // A type text; partial and automatic types are accepted. One message at
    // the first fault.
    static void Parse(int &target, const StrPtr &text, Error *e);
    // Parse, refusing automatic types.
    static void ParseNoAuto(int &target, const StrPtr &text, Error *e);
    // Parse, refusing partial and automatic types.
    static void ParseFull(int &target, const StrPtr &text, Error *e);
    // The text of a code; with full, always the base name and modifiers.
    static StrPtr &Fmt(int code, bool full = false);
    // The stored-revision count of the count code (1 for code 0).
    static int StoredRevisions(int code);
    // Combines a new (possibly partial or automatic) type into a target.
    static void Merge(int &target, int newType, bool replace);
    static int Merge3(int base, int theirs, int yours);
    static bool SameKind(int a, int b);
    // Differenced as text (binary kinds only with "diff.binary.rcs" and
    // RCS deltas).
    static bool DiffableAsRcs(int code);
    // The three characters sent to a client; clientOpts is the client's
    // options word (its line-end bits 0x710).
    static StrPtr &ClientCode(int code, int clientOpts, bool first, bool second);
};
