// Messages of the cache purge of a replica's archives.
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

// Defines the messages for purging cached archive content on a replica: usage, two refusals about
// the server's setup, and progress lines. The refusals are classed EV_USAGE although no argument
// is malformed, so the class alone does not tell them from a syntax error.
struct MsgDmCachepurge {
    // clang-format off
    static constexpr ErrorId Usage = {ErrorOf(MsgGroup::Archive, 120, E_FAILED, EV_USAGE, 0),
        "Usage: %'cachepurge -a | -f N | -m N | -s N [ -i N -n -R -S N -O -D files... ]'%"};
    static constexpr ErrorId ReplicaOnly = {ErrorOf(MsgGroup::Archive, 121, E_FAILED, EV_USAGE, 0),
        "Cachepurge only allowed on replica servers."};
    static constexpr ErrorId ReplicationMode = {ErrorOf(MsgGroup::Archive, 122, E_FAILED, EV_USAGE, 0),
        "Cachepurge is only available on replica servers with lbr.replication=readonly or lbr.replication=cache."};
    static constexpr ErrorId Purging = {ErrorOf(MsgGroup::Archive, 123, E_INFO, EV_NONE, 3),
        "Purging content of %lbrFile% %lbrRev% size %archiveSize%."};
    // Takes file and revision only; unlike Purging it has no size to report, since the content is
    // already gone.
    static constexpr ErrorId AlreadyPurged = {ErrorOf(MsgGroup::Archive, 124, E_INFO, EV_NONE, 2),
        "Cached content of %file% %rev% has already been purged."};
    static constexpr ErrorId NoneCached = {ErrorOf(MsgGroup::Archive, 125, E_WARN, EV_EMPTY, 1),
        "[%argc% - no|No] such cached archive(s)."};
    // clang-format on
};
