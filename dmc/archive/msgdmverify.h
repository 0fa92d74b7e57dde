// Messages of the verify command.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the usage, server-mode refusal, per-revision and empty-result messages for verifying
// archives. A revision line exists in two severities with the same seven arguments, so a caller
// chooses between them by whether the revision is bad.
struct MsgDmVerify {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Archive, 200, E_FAILED, EV_USAGE, 0),
        "Usage: %'verify [ -m maxRevs ] [ -q -s ] [ -t | -u | -v | -z ] [ -X ] [ -U | -S | -A ] [ -b batch ] files...'%"};
    static constexpr ErrorId ReplicaOnly = {ErrorOf(MsgGroup::Archive, 201, E_FAILED, EV_USAGE, 0),
        "%'Verify -t'% only allowed on replica servers."};
    static constexpr ErrorId SharedReplica = {ErrorOf(MsgGroup::Archive, 202, E_FAILED, EV_USAGE, 0),
        "This command is not used with a replica server which uses lbr.replication=shared."};
    static constexpr ErrorId RevBad = {ErrorOf(MsgGroup::Archive, 203, E_FAILED, EV_NONE, 7),
        "%depotFile%%depotRev% - %action% %change% (%type%) %digest% %status%"};
    // The status is optional here: when empty, its leading space goes too and the line ends at the
    // digest. It still counts among the seven arguments.
    static constexpr ErrorId RevInfo = {ErrorOf(MsgGroup::Archive, 204, E_INFO, EV_NONE, 7),
        "%depotFile%%depotRev% - %action% %change% (%type%) %digest%[ %status%]"};
    static constexpr ErrorId HaveDigests = {ErrorOf(MsgGroup::Archive, 205, E_WARN, EV_EMPTY, 1),
        "[%argc% - file(s)|File(s)] already have digests."};
    static constexpr ErrorId NoUnloaded = {ErrorOf(MsgGroup::Archive, 130, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such unloaded client(s), label(s), or task stream(s)."};
    // The same text as NoSuchFiles in MsgDmArchive, but under its own number, so code that checks
    // ids can tell the two apart.
    static constexpr ErrorId NoShelved = {ErrorOf(MsgGroup::Archive, 131, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such file(s)."};
    // clang-format on
};
