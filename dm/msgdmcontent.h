// Messages of the data manager's content paths: archive mapping, disk
// space, archives received from other servers and cache-on-submit
// (uniques 975-983 and 991-999).
#pragma once

#include "support/error.h"
#include "support/msggroups.h"

struct MsgDmContent {
    // Archive mapping.
    // clang-format off
    static constexpr ErrorId CantMapArchive = {ErrorOf(MsgGroup::Dm, 975, E_FATAL, EV_FAULT, 1),
                                               "Can't map %lbrFile% to archive!"};
    static constexpr ErrorId NotInDepotMap = {ErrorOf(MsgGroup::Dm, 976, E_FATAL, EV_FAULT, 1),
                                              "Can't find %depot% in depot map!"};
    static constexpr ErrorId NoGraphDepot = {ErrorOf(MsgGroup::Dm, 977, E_FAILED, EV_USAGE, 1),
                                             "There is no graph depot named %depot%."};
    static constexpr ErrorId BlobNotFound = {ErrorOf(MsgGroup::Dm, 978, E_FAILED, EV_FAULT, 1),
                                             "Blob data not found in archives for sha %sha%."};
    // A remote depot whose server has no connection object.
    static constexpr ErrorId NoRemoteServer = {ErrorOf(MsgGroup::Dm, 993, E_FAILED, EV_COMM, 1),
                                               "Remote depot '%depot%' archive access failed."};
    // A librarian file whose path leaves its depot ("." or ".." parts).
    static constexpr ErrorId BadArchivePath = {ErrorOf(MsgGroup::Dm, 991, E_FAILED, EV_ILLEGAL, 1),
                                               "Archive path '%lbrFile%' is not a plain path within its depot."};

    // Disk space.
    static constexpr ErrorId LowDiskSpace = {
        ErrorOf(MsgGroup::Dm, 980, E_FAILED, EV_UNKNOWN, 3),
        "The filesystem '%filesys%' has only %freeSpace% free, but the server configuration requires at least "
        "%cfgSpace% available."};
    static constexpr ErrorId LowDiskEstimate = {
        ErrorOf(MsgGroup::Dm, 981, E_FAILED, EV_UNKNOWN, 3),
        "The filesystem '%filesys%' has only %freeSpace% free, but the command estimates it needs at least "
        "%estSpace% available."};

    // Received archives and cache-on-submit.
    static constexpr ErrorId FileTypeUnsupported = {ErrorOf(MsgGroup::Dm, 982, E_FAILED, EV_USAGE, 1),
                                                    "File type %fileType% is not currently supported."};
    static constexpr ErrorId TransferCorrupted = {
        ErrorOf(MsgGroup::Dm, 983, E_FAILED, EV_CLIENT, 3),
        "%clientFile% corrupted during transfer %clientDigest% vs %serverDigest%"};
    static constexpr ErrorId CheckinFailed = {ErrorOf(MsgGroup::Dm, 992, E_FAILED, EV_FAULT, 1),
                                              "Librarian checkin %lbrFile% failed."};
    // clang-format on
};
