// Messages of file delivery, archive access and librarian handles (server
// group, uniques 640-669). The librarian failures are faults: the handler
// also writes them to the server's log.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Gives the delivery, archive and grep code its message constants, each pairing a packed error
// code with a text. The last argument of ErrorOf equals the number of %name% parameters in the
// text, so the two must change together. Values are streamed after Error::Set without names, so
// reordering the parameters of a text also means changing the code that fills it.
struct MsgRhContent {
    // clang-format off
    static constexpr ErrorId BadLocation = {ErrorOf(MsgGroup::Server, 640, E_FAILED, EV_ILLEGAL, 1),
                                            "Bad location to put file '%path%'."};

    static constexpr ErrorId LbrCheckout = {ErrorOf(MsgGroup::Server, 641, E_FAILED, EV_FAULT, 1),
                                            "Librarian checkout %lbrFile% failed."};
    static constexpr ErrorId LbrDiff = {ErrorOf(MsgGroup::Server, 642, E_FAILED, EV_FAULT, 1),
                                        "Librarian diff %lbrFile% failed."};
    static constexpr ErrorId LbrDigest = {ErrorOf(MsgGroup::Server, 643, E_FAILED, EV_FAULT, 1),
                                          "Librarian digest %lbrFile% failed."};
    static constexpr ErrorId LbrFilesize = {ErrorOf(MsgGroup::Server, 644, E_FAILED, EV_FAULT, 1),
                                            "Librarian filesize %lbrFile% failed."};
    static constexpr ErrorId LbrCheckin = {ErrorOf(MsgGroup::Server, 645, E_FAILED, EV_FAULT, 1),
                                           "Librarian checkin %lbrFile% failed."};
    // Takes no parameter, hence the count of 0 where the neighbouring librarian messages have 1;
    // naming the archive here would need both the text and the count changed.
    static constexpr ErrorId LbrMerge = {ErrorOf(MsgGroup::Server, 646, E_FAILED, EV_FAULT, 0),
                                         "Librarian merge failed."};

    // EV_CONTEXT rather than EV_FAULT: the state of the user's file stops the resolve, not a
    // failing archive.
    static constexpr ErrorId Tampered = {ErrorOf(MsgGroup::Server, 647, E_FAILED, EV_CONTEXT, 1),
                                         "%clientFile% tampered with before resolve - edit or revert."};
    static constexpr ErrorId NoArchiveTrigger = {ErrorOf(MsgGroup::Server, 648, E_FAILED, EV_CONTEXT, 1),
                                                 "No archive trigger defined for %lbrFile%."};
    // An echoed revision row that names no revision of this server.
    static constexpr ErrorId UnknownRevRecord = {
        ErrorOf(MsgGroup::Server, 649, E_FAILED, EV_ILLEGAL, 1),
        "Revision record for %depotFile% does not match the server's revision."};

    // A whole revision read whose content is not what its digest says.
    static constexpr ErrorId Damaged = {
        ErrorOf(MsgGroup::Server, 935, E_FAILED, EV_FAULT, 4),
        "%depotFile%%depotRev% - archive %lbrFile% revision %lbrRev% is damaged: its content does not match "
        "the revision's digest."};

    // Start-up: what killed servers left in the depots.
    static constexpr ErrorId TempsRemoved = {ErrorOf(MsgGroup::Server, 936, E_INFO, EV_NONE, 1),
                                             "Removed %count% temporary files left in the depots by stopped servers."};

    // Grep output.
    static constexpr ErrorId GrepLineTooLong = {
        ErrorOf(MsgGroup::Server, 650, E_WARN, EV_TOOBIG, 4),
        "%depotFile%#%depotRev% - line %linenumber%: maximum line length of %maxlinelength% exceeded"};
    static constexpr ErrorId GrepSeparator = {ErrorOf(MsgGroup::Server, 651, E_INFO, EV_NONE, 0), "--"};
    static constexpr ErrorId GrepLineNumbered = {
        ErrorOf(MsgGroup::Server, 652, E_INFO, EV_NONE, 6),
        "%depotFile%#%depotRev%%separator1%%linenumber%%separator2%%linecontent%"};
    // Without a line number one separator is enough, so the count is 4 instead of 6.
    static constexpr ErrorId GrepLine = {ErrorOf(MsgGroup::Server, 653, E_INFO, EV_NONE, 4),
                                         "%depotFile%#%depotRev%%separator%%linecontent%"};
    // Carries no line content, which suits the RhGrep outputs that list only files.
    static constexpr ErrorId GrepFile = {ErrorOf(MsgGroup::Server, 654, E_INFO, EV_NONE, 2), "%depotFile%#%depotRev%"};
    // clang-format on
};
