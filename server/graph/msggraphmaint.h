// Messages of the graph command's maintenance words: fork-repo, collect,
// verify, submodule and pack-info; and of lfs-push.
#pragma once

#include "support/error.h"

// Gives each reply of these commands a fixed identity: a number within MsgGroup::Graph, a
// severity, a category and a count of arguments, paired with the text. An Error is set to one of
// these entries and then takes the values for the %name% places. The count must equal the number
// of those places, and no number may be used twice. Refusals and damage carry E_FAILED, while
// result lines and notices carry E_INFO.
struct MsgGraphMaint {
    // clang-format off
    static constexpr ErrorId UsageForkRepo = {ErrorOf(MsgGroup::Graph, 414, E_FAILED, EV_USAGE, 0), "Usage: %'fork-repo [ -u user ] -n repo -t new-repo'%"};
    // The whole synopsis stands between %' and '%, so it has no place for a value and its count is
    // 0.
    static constexpr ErrorId UsageCollect = {ErrorOf(MsgGroup::Graph, 415, E_FAILED, EV_USAGE, 0), "Usage: %'collect [ -n -A -t days ]'%"};
    static constexpr ErrorId UsageVerify = {ErrorOf(MsgGroup::Graph, 416, E_FAILED, EV_USAGE, 0), "Usage: %'verify -n repo'%"};
    static constexpr ErrorId UsageSubmodule = {ErrorOf(MsgGroup::Graph, 417, E_FAILED, EV_USAGE, 0), "Usage: %'submodule -n repo [-p path -t submodule -d -l]'%"};
    static constexpr ErrorId UsagePackInfo = {ErrorOf(MsgGroup::Graph, 418, E_FAILED, EV_USAGE, 0), "Usage: %'pack-info -n repo'%"};
    static constexpr ErrorId ForkToItself = {ErrorOf(MsgGroup::Graph, 419, E_FAILED, EV_USAGE, 1), "Cannot fork %targetRepo% to itself."};
    // Two places, %repo% and %forkedRepo%, so the count is 2; adding a place to the text means
    // raising the count with it.
    static constexpr ErrorId ForkOfFork = {ErrorOf(MsgGroup::Graph, 420, E_FAILED, EV_USAGE, 2), "Repo %repo% was forked from %forkedRepo%. To create a fork of a fork, specify -f."};
    static constexpr ErrorId ForkNotEmpty = {ErrorOf(MsgGroup::Graph, 421, E_FAILED, EV_ILLEGAL, 1), "Cannot fork into repo %targetRepo% because it is not empty."};
    // EV_PROTECT sets a missing privilege apart from a wrongly typed command, which is EV_USAGE.
    static constexpr ErrorId NoCreateRepo = {ErrorOf(MsgGroup::Graph, 422, E_FAILED, EV_PROTECT, 2), "User %user% does not have administrative privileges to create repo %repo%."};
    // Names the file and the hash found, two values; BlobDamaged below also carries the expected
    // hash, hence its count of 3.
    static constexpr ErrorId LfsDamaged = {ErrorOf(MsgGroup::Graph, 423, E_FAILED, EV_NONE, 2), "LFS file %LFSFile% is damaged: actual %actualSha%"};
    static constexpr ErrorId BlobDamaged = {ErrorOf(MsgGroup::Graph, 424, E_FAILED, EV_NONE, 3), "%file% is damaged: expected %expectedSha% actual %actualSha%"};
    static constexpr ErrorId LfsGood = {ErrorOf(MsgGroup::Graph, 425, E_INFO, EV_NONE, 1), "LFS File %LFSFile%"};
    static constexpr ErrorId BlobGood = {ErrorOf(MsgGroup::Graph, 426, E_INFO, EV_NONE, 2), "%sha% %file%"};
    static constexpr ErrorId SubmoduleLine = {ErrorOf(MsgGroup::Graph, 427, E_INFO, EV_NONE, 3), "%repo% %path% %subrepo%"};
    // lfs-push.
    static constexpr ErrorId UsageLfsPush = {ErrorOf(MsgGroup::Graph, 428, E_FAILED, EV_USAGE, 0), "Usage: %'lfs-push [ -u user ] -n repo -i /path/to/lfs/file -r sha-256-hash'%"};
    static constexpr ErrorId LfsDisabled = {ErrorOf(MsgGroup::Graph, 429, E_FAILED, EV_ILLEGAL, 1), "Import of LFS objects is disabled for '%repo%'."};
    static constexpr ErrorId NoLfsPush = {ErrorOf(MsgGroup::Graph, 430, E_FAILED, EV_PROTECT, 2), "User %user% does not have permission to push LFS files to repo %repo%."};
    // E_INFO, not E_FAILED: a blob that is already there is reported as a notice, not as a
    // failure.
    static constexpr ErrorId LfsExists = {ErrorOf(MsgGroup::Graph, 431, E_INFO, EV_NONE, 1), "LFS blob %sha% already exists."};
    // clang-format on
};
