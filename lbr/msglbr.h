// Messages of the librarian.
#pragma once

#include "support/error.h"

struct MsgLbr {
    static constexpr ErrorId BadType = {ErrorOf(7, 1, E_FATAL, EV_FAULT, 1), "Unsupported librarian file type %lbrType%!"};
    static constexpr ErrorId OpenFail = {ErrorOf(7, 2, E_FAILED, EV_FAULT, 2), "Error opening librarian file %lbrFile% revision %lbrRev%."};
    static constexpr ErrorId AlreadyOpen = {ErrorOf(7, 3, E_FATAL, EV_FAULT, 1), "Librarian for %path% is already open!"};
    static constexpr ErrorId Purged = {ErrorOf(7, 4, E_FAILED, EV_EMPTY, 2), "Old revision %lbrRev% of tempobj %lbrFile% purged; try using head revision."};

    // RCS files.
    static constexpr ErrorId TokenTooBig = {ErrorOf(7, 20, E_FATAL, EV_FAULT, 0), "RCS token too big!"};
    static constexpr ErrorId EofInAt = {ErrorOf(7, 21, E_FATAL, EV_FAULT, 0), "RCS EOF in @ block!"};
    static constexpr ErrorId Expected = {ErrorOf(7, 22, E_FATAL, EV_FAULT, 2), "RCS expected %token%, got %token2%!"};
    static constexpr ErrorId ExpectedSemi = {ErrorOf(7, 23, E_FATAL, EV_FAULT, 0), "RCS expected ;!"};
    static constexpr ErrorId ExpectedOptRev = {ErrorOf(7, 24, E_FATAL, EV_FAULT, 0), "RCS expected optional revision!"};
    static constexpr ErrorId ExpectedDesc = {ErrorOf(7, 25, E_FATAL, EV_FAULT, 0), "RCS expected desc!"};
    static constexpr ErrorId ExpectedEof = {ErrorOf(7, 26, E_FATAL, EV_FAULT, 0), "RCS expected EOF!"};
    static constexpr ErrorId LogNoRev = {ErrorOf(7, 27, E_FATAL, EV_FAULT, 0), "RCS log without matching revision!"};
    static constexpr ErrorId ParseError = {ErrorOf(7, 28, E_FATAL, EV_FAULT, 1), "RCS parse error at line %line%!"};
    static constexpr ErrorId NoSuchRev = {ErrorOf(7, 29, E_FATAL, EV_FAULT, 1), "RCS no such revision %rev%!"};
    static constexpr ErrorId RevMissing = {ErrorOf(7, 30, E_FATAL, EV_FAULT, 1), "RCS expected revision %rev% missing!"};
    static constexpr ErrorId NoRevAfter = {ErrorOf(7, 31, E_FATAL, EV_FAULT, 1), "RCS no revision after %name%!"};
    static constexpr ErrorId NoMkdir = {ErrorOf(7, 32, E_FATAL, EV_FAULT, 1), "RCS can't make directory for %file%!"};
    static constexpr ErrorId LockFail = {ErrorOf(7, 33, E_FATAL, EV_FAULT, 1), "RCS lock on %file% failed!"};
    static constexpr ErrorId CommitFail = {ErrorOf(7, 34, E_FATAL, EV_FAULT, 1), "RCS can't commit changes to %file%!"};

    // RCS revisions.
    static constexpr ErrorId NoSuchBranch = {ErrorOf(7, 40, E_FATAL, EV_FAULT, 1), "RCS no such branch %branch%!"};
    static constexpr ErrorId NoBranchTo = {ErrorOf(7, 41, E_FATAL, EV_FAULT, 1), "RCS no branch to revision %rev%!"};
    static constexpr ErrorId Loop = {ErrorOf(7, 42, E_FATAL, EV_FAULT, 1), "RCS loop in revision tree at %name%!"};
    static constexpr ErrorId CheckoutFail = {ErrorOf(7, 43, E_FATAL, EV_FAULT, 1), "RCS checkout %file% failed!"};
    static constexpr ErrorId EditPast = {ErrorOf(7, 44, E_FATAL, EV_FAULT, 0), "RCS editLineNumber past currLineNumber!"};
    static constexpr ErrorId EditCount = {ErrorOf(7, 45, E_FATAL, EV_FAULT, 0), "RCS editLineCount bogus in RcsPieceDelete!"};
    static constexpr ErrorId EditBogus = {ErrorOf(7, 46, E_FATAL, EV_FAULT, 1), "RCS editLine '%line%' bogus!"};
    static constexpr ErrorId CheckinEmpty = {ErrorOf(7, 47, E_FATAL, EV_FAULT, 0), "RCS checkin author/state empty!"};
    static constexpr ErrorId CheckinFail = {ErrorOf(7, 48, E_FATAL, EV_FAULT, 2), "RCS checkin %file%#%rev% failed!"};
    static constexpr ErrorId DiffFail = {ErrorOf(7, 49, E_FATAL, EV_FAULT, 1), "RCS diff %file% failed!"};
    static constexpr ErrorId Mangled = {ErrorOf(7, 50, E_FATAL, EV_FAULT, 1), "RCS delta mangled: %text%"};
    static constexpr ErrorId NoDelete = {ErrorOf(7, 51, E_FATAL, EV_FAULT, 1), "RCS non-existant revision %rev% to delete!"};
};
