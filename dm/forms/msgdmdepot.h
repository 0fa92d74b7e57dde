// Messages of the depot and server form managers (dm/forms/dmdepotmgr.h,
// dm/forms/dmservermgr.h). Their confirmations are the domain managers' ("Depot
// d saved.", "Server s deleted.").
#pragma once

#include "support/error.h"

struct MsgDmDepot {
    // --- Depot forms ---------------------------------------------------
    // clang-format off
    static constexpr ErrorId MissingDepotRow = {ErrorOf(MsgGroup::Dm, 581, E_FATAL, EV_FAULT, 1),
        "Depot %depot% missing from depot table!"};
    static constexpr ErrorId SpecMapOnlySpec = {ErrorOf(MsgGroup::Dm, 582, E_FAILED, EV_USAGE, 0),
        "%'SpecMap'% entries may only be added for a depot of type '%'spec'%'."};
    static constexpr ErrorId StreamDepthRange = {ErrorOf(MsgGroup::Dm, 583, E_FAILED, EV_USAGE, 1),
        "Depot '%depot%' of type stream requires StreamDepth field between 1-10."};
    static constexpr ErrorId TypeFixed = {ErrorOf(MsgGroup::Dm, 584, E_FAILED, EV_USAGE, 0),
        "Depot %'type'% cannot be changed."};
    static constexpr ErrorId TypeChangeNotEmpty = {ErrorOf(MsgGroup::Dm, 585, E_FAILED, EV_NOTYET, 2),
        "Cannot update depot %depot% type while it contains %objects%."};
    static constexpr ErrorId AlreadyDepot = {ErrorOf(MsgGroup::Dm, 586, E_FAILED, EV_USAGE, 2),
        "There is already a %depotType% depot called '%depot%'."};
    static constexpr ErrorId AlreadyUnload = {ErrorOf(MsgGroup::Dm, 587, E_FAILED, EV_USAGE, 1),
        "There is already an %'unload'% depot called '%depot%'."};
    static constexpr ErrorId DepthInUse = {ErrorOf(MsgGroup::Dm, 588, E_FAILED, EV_NOTYET, 1),
        "Cannot change stream depth '%depotDepth%' when streams or depot archives already exist."};
    static constexpr ErrorId GraphName = {ErrorOf(MsgGroup::Dm, 589, E_FAILED, EV_USAGE, 1),
        "Graph Depot name %depotName% is invalid. The name may not include the string %'.git'%."};
    static constexpr ErrorId MapWildcard = {ErrorOf(MsgGroup::Dm, 590, E_FAILED, EV_USAGE, 1),
        "%'Map'% entry '%map%' must have only 1 wildcard which must be a trailing '/...' or '\\...'."};
    static constexpr ErrorId MapOutsideRoot = {ErrorOf(MsgGroup::Dm, 591, E_FAILED, EV_USAGE, 1),
        "%'Map'% entry '%map%' must be a relative path under the depot root, without '..' components."};
    static constexpr ErrorId CommitUnload = {ErrorOf(MsgGroup::Dm, 592, E_FAILED, EV_NOTYET, 1),
        "The Commit Server cannot tell whether unload depot %depot% may still be in use by unloaded clients or "
        "labels on one or more Edge Servers. First, reload any unloaded clients or labels at each Edge Server "
        "with '%'q9 reload'%'. Next, all labels on each Edge Server with the '%'autoreload'%' option set must be "
        "deleted prior to deleting the unload depot. Next, remove all non-Varnholt files from the depot prior to "
        "depot deletion. Finally, specify -f to bypass this check and force the unload depot deletion."};
    static constexpr ErrorId NotEmpty = {ErrorOf(MsgGroup::Dm, 593, E_FAILED, EV_NOTYET, 1),
        "Depot %depot% isn't empty. To delete a depot, all file revisions must be removed and all lazy copy "
        "references from other depots must be severed. Use '%'q9 obliterate'%' or '%'q9 snap'%' to break file "
        "linkages from other depots, then clear this depot with '%'q9 obliterate'%', then retry the deletion."};
    static constexpr ErrorId UnloadNotEmpty = {ErrorOf(MsgGroup::Dm, 594, E_FAILED, EV_NOTYET, 1),
        "Unload depot %depot% isn't empty of unload files; reload any unloaded clients or labels with '%'q9 "
        "reload'%' first. All labels with the '%'autoreload'%' option set must be deleted prior to deleting the "
        "unload depot. Remove all non-Varnholt files from the depot prior to depot deletion."};
    static constexpr ErrorId ArchiveNotEmpty = {ErrorOf(MsgGroup::Dm, 595, E_FAILED, EV_NOTYET, 1),
        "Depot %depot% isn't empty of archive contents. One or more files are still present in the depot "
        "directory. Other depots may have branched or integrated from files in this depot. Break those linkages "
        "with '%'q9 snap'%' and/or remove references from other depots with '%'q9 obliterate'%' first. Next, "
        "remove all non-Varnholt files from the depot prior to depot deletion. Once all references have been "
        "removed, either remove any remaining physical files and directories from the depot directory and retry "
        "the operation, or specify '-f' to bypass this check and delete the depot."};
    static constexpr ErrorId StreamsLocation = {ErrorOf(MsgGroup::Dm, 596, E_FAILED, EV_NOTYET, 1),
        "Depot '%depot%' is the location of existing streams; cannot delete until they are removed."};
    static constexpr ErrorId ReposNotEmpty = {ErrorOf(MsgGroup::Dm, 597, E_FAILED, EV_NOTYET, 2),
        "Depot %depot% isn't empty of repos. One or more repos are still present in the depot directory. Display "
        "the existing repos with %'q9 repos -e'% %depotPrefix%. Delete those repos using %'q9 repo -d'%, then "
        "retry the depot deletion."};

    // --- Server forms --------------------------------------------------
    static constexpr ErrorId TypeMismatch = {ErrorOf(MsgGroup::Dm, 598, E_FAILED, EV_USAGE, 0),
        "Server type is not appropriate for specified server services."};
    static constexpr ErrorId OneCommitServer = {ErrorOf(MsgGroup::Dm, 599, E_FAILED, EV_USAGE, 1),
        "At most one commit-server may be defined. Server %serverid% is already specified to be a commit-server."};
    static constexpr ErrorId FiltersReplicaOnly = {ErrorOf(MsgGroup::Dm, 600, E_FAILED, EV_USAGE, 0),
        "Data Filters should be specified only for replica servers."};
    static constexpr ErrorId ServicesMismatch = {ErrorOf(MsgGroup::Dm, 601, E_FAILED, EV_USAGE, 2),
        "Configuration for '%services%' cannot be set on server that uses '%existingSvc%' Services."};
    static constexpr ErrorId ConfigNeedsOption = {ErrorOf(MsgGroup::Dm, 602, E_FAILED, EV_USAGE, 0),
        "%'DistributedConfig'% can only be set with %'-c'% option."};
    static constexpr ErrorId ConfigSyntax = {ErrorOf(MsgGroup::Dm, 603, E_FAILED, EV_USAGE, 0),
        "Invalid DistributedConfig syntax: must use 'var=value'"};
    static constexpr ErrorId ConfigMustBe = {ErrorOf(MsgGroup::Dm, 604, E_FAILED, EV_USAGE, 2),
        "Configuration variable '%name%' must be set to '%value%'."};
    static constexpr ErrorId ViewMappingType = {ErrorOf(MsgGroup::Dm, 606, E_FAILED, EV_USAGE, 0),
        "This type of view mapping may not be provided for this server."};
    static constexpr ErrorId ConfigTooLong = {ErrorOf(MsgGroup::Dm, 607, E_FAILED, EV_TOOBIG, 1),
        "%'DistributedConfig'% may hold at most %max% lines."};
    // Header comments of the two forms.
    static constexpr ErrorId DepotComment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# A %'Varnholt Depot'% Specification.\n"
        "#\n"
        "#  %'Depot'%:       The name of the depot.\n"
        "#  %'Owner'%:       The user who created this depot.\n"
        "#  %'Date'%:        The date this specification was last modified.\n"
        "#  %'Description'%: A short description of the depot (optional).\n"
        "#  %'Type'%:        Whether the depot is '%'local'%', '%'remote'%',\n"
        "#               '%'stream'%', '%'spec'%', '%'archive'%', '%'tangent'%',\n"
        "#               '%'unload'%' or '%'graph'%'.  Default is '%'local'%'.\n"
        "#  %'Address'%:     Connection address (remote depots only).\n"
        "#  %'Suffix'%:      Suffix for all saved specs (spec depot only).\n"
        "#  %'StreamDepth'%: Depth for streams in this depot (stream depots only).\n"
        "#  %'Map'%:         Path translation information (must have %'...'% in it).\n"
        "#  %'SpecMap'%:     For %'spec'% depot, which specs should be recorded (optional).\n"
        "#\n"
        "# Use '%'q9 help depot'%' to see more about depot forms.\n"};
    static constexpr ErrorId ServerComment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# A %'Varnholt Server'% Specification.\n"
        "#\n"
        "#  %'ServerID'%:    The server identifier.\n"
        "#  %'Type'%:        The server type: %'server'%/%'broker'%/%'proxy'%/\n"
        "#                   %'connector'%\n"
        "#  %'Name'%:        The %'Q9NAME'% used by this server (optional).\n"
        "#  %'Address'%:     The %'Q9PORT'% used by this server (optional).\n"
        "#  %'ExternalAddress'%:\n"
        "#               For an edge server, this optional field contains its\n"
        "#               external address for connections from the commit server.\n"
        "#               This field is required for distributed parallel submit.\n"
        "#  %'Description'%: A short description of the server (optional).\n"
        "#  %'Services'%:    Services provided by this server.\n"
        "#               One of the following (grouped by server type):\n"
        "#        Type %''server''%:\n"
        "#               %'standard'%: standard %'Varnholt'% server\n"
        "#               %'replica'%: read-only replica server\n"
        "#               %'commit-server'%: central server in distributed installation\n"
        "#               %'edge-server'%: node in distributed installation\n"
        "#               %'forwarding-replica'%: replica which forwards update commands\n"
        "#               %'build-server'%: replica which supports build farm integration\n"
        "#               %'Q9AUTH'%: server which provides central authentication\n"
        "#               %'Q9CHANGE'%: server which provides central change numbers\n"
        "#               %'standby'%: read-only replica server which uses %'journalcopy'%\n"
        "#               %'forwarding-standby'%: forwarding-replica which uses %'journalcopy'%\n"
        "#               %'local'%: personal server created by %'init'%\n"
        "#        Type %''broker''%:\n"
        "#               %'broker'%: %'q9broker'% process\n"
        "#               %'workspace-router'%: Routing %'broker'% in data center installation\n"
        "#        Type %''proxy''%:\n"
        "#               %'proxy'%: %'q9p'% caching proxy\n"
        "#        Type %''connector''%:\n"
        "#               %'hollowgate'%: %'q9hgate'% caching proxy\n"
        "#  %'User'%:        The service user which will be used by this server\n"
        "#  %'AllowedAddresses'%:\n"
        "#               A list of addresses that are valid this server.  At security\n"
        "#               level >= 6 this field is used to associate intermediary\n"
        "#               servers with specified service users.  Connections through\n"
        "#               intermediary servers without matching server specs will be\n"
        "#               blocked.\n"
        "#  %'ClientDataFilter'%:\n"
        "#               For a replica server, this optional field can contain one\n"
        "#               or more patterns describing how active client data is to\n"
        "#               be filtered. Active client data includes have lists,\n"
        "#               working records, and pending resolves.\n"
        "#  %'RevisionDataFilter'%:\n"
        "#               For a replica server, this optional field can contain one\n"
        "#               or more patterns describing how submitted revision data is\n"
        "#               to be filtered. Submitted revision data includes revision\n"
        "#               records, integration records, label contents, and the files\n"
        "#               listed in submitted changelists.\n"
        "#  %'ArchiveDataFilter'%:\n"
        "#               For a replica server, this optional field can contain one\n"
        "#               or more patterns describing the policy for automatically\n"
        "#               scheduling the replication of file content. If this field\n"
        "#               is present, only those files described by the pattern are\n"
        "#               automatically transferred to the replica; other files will\n"
        "#               not be transferred until they are referenced by a replica\n"
        "#               command which needs the file content.\n"
        "#  %'DistributedConfig'%:\n"
        "#               For an edge or commit server, this optional field can\n"
        "#               contain configuration commands used to set up either\n"
        "#               an edge or commit server. This field is only active when\n"
        "#               invoked with the '-c' or '-l' options. If the form is saved\n"
        "#               with commands in this field, these configuration commands\n"
        "#               are run on the current server using the scope of the\n"
        "#               ServerID server.\n"
        "#\n"
        "# Use '%'q9 help server'%' to see more about server ids and services.\n"};
    // clang-format on
};
