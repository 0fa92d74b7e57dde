// Messages of the librarian.
#pragma once

#include "support/error.h"

// Gives the archive code its error constants, mostly for reading and writing RCS files. The lexer
// and parser set a specific message first and Parse then adds ParseError with the line. MsgLbrSvc
// shares this message group from 100 up, so codes added here stay below that. The last number
// given to ErrorOf must match the count of %name% arguments in the text.
struct MsgLbr {
    // clang-format off
    static constexpr ErrorId BadType = {ErrorOf(MsgGroup::Lbr, 1, E_FATAL, EV_FAULT, 1), "Unsupported librarian file type %lbrType%!"};
    static constexpr ErrorId OpenFail = {ErrorOf(MsgGroup::Lbr, 2, E_FAILED, EV_FAULT, 2), "Error opening librarian file %lbrFile% revision %lbrRev%."};
    static constexpr ErrorId AlreadyOpen = {ErrorOf(MsgGroup::Lbr, 3, E_FATAL, EV_FAULT, 1), "Librarian for %path% is already open!"};
    static constexpr ErrorId Purged = {ErrorOf(MsgGroup::Lbr, 4, E_FAILED, EV_EMPTY, 2), "Old revision %lbrRev% of tempobj %lbrFile% purged; try using head revision."};
    static constexpr ErrorId BadRevision = {ErrorOf(MsgGroup::Lbr, 5, E_FAILED, EV_ILLEGAL, 2), "Archive revision '%lbrRev%' of %lbrFile% is not a plain name."};

    // RCS files.
    static constexpr ErrorId TokenTooBig = {ErrorOf(MsgGroup::Lbr, 20, E_FATAL, EV_FAULT, 0), "RCS token too big!"};
    // Covers an @ string with no closing "@", one whose closing "@" is the file's last byte, and a
    // counted string whose count exceeds what is left, such as %500 with 200 bytes remaining.
    static constexpr ErrorId EofInAt = {ErrorOf(MsgGroup::Lbr, 21, E_FATAL, EV_FAULT, 0), "RCS EOF in @ block!"};
    // Takes the wanted token first, then the one found.
    static constexpr ErrorId Expected = {ErrorOf(MsgGroup::Lbr, 22, E_FATAL, EV_FAULT, 2), "RCS expected %token%, got %token2%!"};
    // Set by the list parser for an item out of place, such as ":" with no revision after it;
    // elsewhere a missing ";" is reported through Expected.
    static constexpr ErrorId ExpectedSemi = {ErrorOf(MsgGroup::Lbr, 23, E_FATAL, EV_FAULT, 0), "RCS expected ;!"};
    static constexpr ErrorId ExpectedOptRev = {ErrorOf(MsgGroup::Lbr, 24, E_FATAL, EV_FAULT, 0), "RCS expected optional revision!"};
    // A token that starts no header section ends up here, end of file included, because the header
    // has to finish with desc.
    static constexpr ErrorId ExpectedDesc = {ErrorOf(MsgGroup::Lbr, 25, E_FATAL, EV_FAULT, 0), "RCS expected desc!"};
    static constexpr ErrorId ExpectedEof = {ErrorOf(MsgGroup::Lbr, 26, E_FATAL, EV_FAULT, 0), "RCS expected EOF!"};
    // A log section must name a revision that already had a header entry.
    static constexpr ErrorId LogNoRev = {ErrorOf(MsgGroup::Lbr, 27, E_FATAL, EV_FAULT, 0), "RCS log without matching revision!"};
    // Newlines inside @ strings are counted only at RCS debug level 2 and up, so at lower levels
    // the number can be smaller than the real line.
    static constexpr ErrorId ParseError = {ErrorOf(MsgGroup::Lbr, 28, E_FATAL, EV_FAULT, 1), "RCS parse error at line %line%!"};
    static constexpr ErrorId NoSuchRev = {ErrorOf(MsgGroup::Lbr, 29, E_FATAL, EV_FAULT, 1), "RCS no such revision %rev%!"};
    // Set after NoSuchRev when a revision's next field names one the archive lacks; NoRevAfter is
    // for an empty next field.
    static constexpr ErrorId RevMissing = {ErrorOf(MsgGroup::Lbr, 30, E_FATAL, EV_FAULT, 1), "RCS expected revision %rev% missing!"};
    static constexpr ErrorId NoRevAfter = {ErrorOf(MsgGroup::Lbr, 31, E_FATAL, EV_FAULT, 1), "RCS no revision after %name%!"};
    static constexpr ErrorId NoMkdir = {ErrorOf(MsgGroup::Lbr, 32, E_FATAL, EV_FAULT, 1), "RCS can't make directory for %file%!"};
    // Also set when the writer's temporary copy cannot be opened, not just when the lock itself
    // fails.
    static constexpr ErrorId LockFail = {ErrorOf(MsgGroup::Lbr, 33, E_FATAL, EV_FAULT, 1), "RCS lock on %file% failed!"};
    static constexpr ErrorId CommitFail = {ErrorOf(MsgGroup::Lbr, 34, E_FATAL, EV_FAULT, 1), "RCS can't commit changes to %file%!"};

    // RCS revisions.
    static constexpr ErrorId NoSuchBranch = {ErrorOf(MsgGroup::Lbr, 40, E_FATAL, EV_FAULT, 1), "RCS no such branch %branch%!"};
    static constexpr ErrorId NoBranchTo = {ErrorOf(MsgGroup::Lbr, 41, E_FATAL, EV_FAULT, 1), "RCS no branch to revision %rev%!"};
    static constexpr ErrorId Loop = {ErrorOf(MsgGroup::Lbr, 42, E_FATAL, EV_FAULT, 1), "RCS loop in revision tree at %name%!"};
    static constexpr ErrorId CheckoutFail = {ErrorOf(MsgGroup::Lbr, 43, E_FATAL, EV_FAULT, 1), "RCS checkout %file% failed!"};
    static constexpr ErrorId EditPast = {ErrorOf(MsgGroup::Lbr, 44, E_FATAL, EV_FAULT, 0), "RCS editLineNumber past currLineNumber!"};
    static constexpr ErrorId EditCount = {ErrorOf(MsgGroup::Lbr, 45, E_FATAL, EV_FAULT, 0), "RCS editLineCount bogus in RcsPieceDelete!"};
    static constexpr ErrorId EditBogus = {ErrorOf(MsgGroup::Lbr, 46, E_FATAL, EV_FAULT, 1), "RCS editLine '%line%' bogus!"};
    // Its code is out of sequence here, so the next free one after this block is 53.
    static constexpr ErrorId EditOutside = {ErrorOf(MsgGroup::Lbr, 52, E_FATAL, EV_FAULT, 1), "RCS editLine '%line%' reaches past the text!"};
    static constexpr ErrorId CheckinEmpty = {ErrorOf(MsgGroup::Lbr, 47, E_FATAL, EV_FAULT, 0), "RCS checkin author/state empty!"};
    static constexpr ErrorId CheckinFail = {ErrorOf(MsgGroup::Lbr, 48, E_FATAL, EV_FAULT, 2), "RCS checkin %file%#%rev% failed!"};
    static constexpr ErrorId DiffFail = {ErrorOf(MsgGroup::Lbr, 49, E_FATAL, EV_FAULT, 1), "RCS diff %file% failed!"};
    static constexpr ErrorId Mangled = {ErrorOf(MsgGroup::Lbr, 50, E_FATAL, EV_FAULT, 1), "RCS delta mangled: %text%"};
    static constexpr ErrorId NoDelete = {ErrorOf(MsgGroup::Lbr, 51, E_FATAL, EV_FAULT, 1), "RCS non-existant revision %rev% to delete!"};
    // clang-format on
};
