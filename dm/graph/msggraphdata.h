// Messages of the graph depots' data side: objects, trees, the object
// cache and references.
#pragma once

#include "support/error.h"

struct MsgGraphData {
    // clang-format off
    static constexpr ErrorId EmailStart = {ErrorOf(MsgGroup::GraphData, 1, E_FAILED, EV_FAULT, 1), "Commit object syntax error: email start not found in %line%."};
    static constexpr ErrorId EmailEnd = {ErrorOf(MsgGroup::GraphData, 2, E_FAILED, EV_FAULT, 1), "Commit object syntax error: email end not found in %line%."};
    static constexpr ErrorId DateNotFound = {ErrorOf(MsgGroup::GraphData, 3, E_FAILED, EV_FAULT, 1), "Commit object syntax error: date not found in %line%."};
    static constexpr ErrorId CommitLog = {ErrorOf(MsgGroup::GraphData, 4, E_INFO, EV_NONE, 5), "commit %sha%\n[Merge: %merge%\n]Author: %author%\nDate: %date%\n%description%\n"};
    static constexpr ErrorId TreeEofMode = {ErrorOf(MsgGroup::GraphData, 5, E_FAILED, EV_FAULT, 2), "Tree parse error on %sha%: eof during mode parse at offset %offset%."};
    static constexpr ErrorId TreeEofName = {ErrorOf(MsgGroup::GraphData, 6, E_FAILED, EV_FAULT, 2), "Tree parse error on %sha%: eof during name parse at offset %offset%."};
    static constexpr ErrorId TreeEofSha = {ErrorOf(MsgGroup::GraphData, 7, E_FAILED, EV_FAULT, 2), "Tree parse error on %sha%: eof during sha parse at offset %offset%."};
    static constexpr ErrorId TreeNotFound = {ErrorOf(MsgGroup::GraphData, 8, E_FAILED, EV_FAULT, 1), "Tree record not found in db for sha %sha%."};
    static constexpr ErrorId CommitPrefix = {ErrorOf(MsgGroup::GraphData, 9, E_FAILED, EV_USAGE, 1), "Commit sha prefix %sha% is not unique. Please specify a longer prefix."};
    static constexpr ErrorId TreePrefix = {ErrorOf(MsgGroup::GraphData, 10, E_FAILED, EV_USAGE, 1), "Tree sha prefix %sha% is not unique. Please specify a longer prefix."};
    static constexpr ErrorId TagPrefix = {ErrorOf(MsgGroup::GraphData, 11, E_FAILED, EV_USAGE, 1), "Tag sha prefix %sha% is not unique. Please specify a longer prefix."};
    static constexpr ErrorId RefBadChar = {ErrorOf(MsgGroup::GraphData, 12, E_FAILED, EV_USAGE, 1), "Invalid character '%char%' in reference."};
    static constexpr ErrorId RefBadSequence = {ErrorOf(MsgGroup::GraphData, 13, E_FAILED, EV_USAGE, 1), "Invalid substring '%sequence%' in reference."};
    static constexpr ErrorId RefUnqualified = {ErrorOf(MsgGroup::GraphData, 14, E_FAILED, EV_USAGE, 0), "Unqualified reference name is not allowed here."};
    static constexpr ErrorId RefShowClient = {ErrorOf(MsgGroup::GraphData, 16, E_INFO, EV_NONE, 3), "%depot% %client% %sha%"};
    static constexpr ErrorId RefShow = {ErrorOf(MsgGroup::GraphData, 17, E_INFO, EV_NONE, 3), "%depot% %sha% %name%"};
    static constexpr ErrorId RefNotInterpreted = {ErrorOf(MsgGroup::GraphData, 18, E_FAILED, EV_USAGE, 2), "Reference %ref% could not be interpreted in repository %repository%"};
    static constexpr ErrorId NoParent = {ErrorOf(MsgGroup::GraphData, 19, E_FAILED, EV_USAGE, 2), "Commit %sha% does not contain a reference to parent number %parent%."};
    static constexpr ErrorId BadTraversal = {ErrorOf(MsgGroup::GraphData, 20, E_FAILED, EV_USAGE, 1), "Invalid character '%char%' in parent traversal."};
    static constexpr ErrorId SymmetricDifference = {ErrorOf(MsgGroup::GraphData, 21, E_FAILED, EV_NONE, 0), "Symmetric difference (merge-base) not yet"};
    static constexpr ErrorId OneRangePerSpec = {ErrorOf(MsgGroup::GraphData, 22, E_FAILED, EV_NONE, 0), "Only one .. or ... per spec"};
    static constexpr ErrorId NotAnObject = {ErrorOf(MsgGroup::GraphData, 23, E_FAILED, EV_NONE, 0), "Not a valid object reference"};
    static constexpr ErrorId CannotImport = {ErrorOf(MsgGroup::GraphData, 24, E_FAILED, EV_CONTEXT, 1), "Cannot import '%depotFile%' - protected namespace - access denied"};
    static constexpr ErrorId SetupAfterWalk = {ErrorOf(MsgGroup::GraphData, 25, E_FAILED, EV_NONE, 0), "GraphWalker setup called after walk!"};
    static constexpr ErrorId InvalidSource = {ErrorOf(MsgGroup::GraphData, 26, E_FAILED, EV_NONE, 0), "Invalid source!"};
    static constexpr ErrorId NoCommonAncestor = {ErrorOf(MsgGroup::GraphData, 27, E_FAILED, EV_NONE, 0), "No common ancestor found? Is this possible?"};
    static constexpr ErrorId NoSuchReference = {ErrorOf(MsgGroup::GraphData, 28, E_FAILED, EV_NONE, 1), "No such reference %ref%"};
    static constexpr ErrorId ReferenceCommitNotFound = {ErrorOf(MsgGroup::GraphData, 29, E_FAILED, EV_NONE, 1), "Commit not found for reference %ref%"};
    static constexpr ErrorId NoSuchReferenceInRepo = {ErrorOf(MsgGroup::GraphData, 30, E_FAILED, EV_NONE, 2), "No such reference %ref% in repo %repo%"};
    static constexpr ErrorId TreeNoChildren = {ErrorOf(MsgGroup::GraphData, 100, E_FATAL, EV_FAULT, 1), "Tree node %sha% has no children, it might be corrupted or unreachable."};
    static constexpr ErrorId RefHistLine = {ErrorOf(MsgGroup::GraphData, 101, E_INFO, EV_NONE, 7), "%repo% %sha% %type% %name% %action% %user% %date%"};

    // Pack object selection.
    static constexpr ErrorId PackCommitPresent = {ErrorOf(MsgGroup::GraphData, 150, E_FATAL, EV_NONE, 1), "Commit %cmt% already present in packfile?"};
    static constexpr ErrorId PackCommitObject = {ErrorOf(MsgGroup::GraphData, 151, E_FATAL, EV_NONE, 0), "Commit object should not be proceesed by SendPackWriter::ComputeObject()!"};
    static constexpr ErrorId PackNoChild = {ErrorOf(MsgGroup::GraphData, 152, E_FAILED, EV_FAULT, 3), "Object %parentSha% refers to nonexistent child object %childNumber% %childSha%"};
    static constexpr ErrorId PackTooMany = {ErrorOf(MsgGroup::GraphData, 153, E_FAILED, EV_TOOBIG, 1), "A pack holds at most %limit% objects; this one would hold more."};
    static constexpr ErrorId RepoEmpty = {ErrorOf(MsgGroup::GraphData, 154, E_WARN, EV_EMPTY, 1), "%repo% is empty."};
    static constexpr ErrorId PackedRefsSyntax = {ErrorOf(MsgGroup::GraphData, 155, E_FAILED, EV_NOTYET, 1), "Unrecognized syntax in packed-refs file: %line%"};

    // Reference updates.
    static constexpr ErrorId RefNonExistent = {ErrorOf(MsgGroup::GraphData, 156, E_WARN, EV_USAGE, 2), "Reference %ref% specifies a non-existent commit %commit%."};
    static constexpr ErrorId RefNotValid = {ErrorOf(MsgGroup::GraphData, 157, E_FAILED, EV_USAGE, 1), "Reference is not valid for repo %repo%!"};
    static constexpr ErrorId RefDeleted = {ErrorOf(MsgGroup::GraphData, 158, E_INFO, EV_NONE, 1), "Reference %ref% deleted."};
    static constexpr ErrorId RefAdded = {ErrorOf(MsgGroup::GraphData, 159, E_INFO, EV_NONE, 2), "Reference %ref% added with value %sha%."};
    static constexpr ErrorId RefForced = {ErrorOf(MsgGroup::GraphData, 160, E_INFO, EV_NONE, 2), "Reference %ref% force pushed to new value %sha%."};
    static constexpr ErrorId RefUpdated = {ErrorOf(MsgGroup::GraphData, 161, E_INFO, EV_NONE, 2), "Reference %ref% updated to value %sha%."};
    static constexpr ErrorId NotGraphDepot = {ErrorOf(MsgGroup::GraphData, 162, E_FAILED, EV_USAGE, 1), "%depotName% is not a graph depot."};
    static constexpr ErrorId NoAutoCreateRepo = {ErrorOf(MsgGroup::GraphData, 163, E_FAILED, EV_ADMIN, 1), "Repo '%repo%' does not exist in this server, and server policy prevents automatic creation of new repos. Please contact the server administrator to create the repo, then retry the operation."};
    static constexpr ErrorId ImportMapFull = {ErrorOf(MsgGroup::GraphData, 164, E_FAILED, EV_ADMIN, 1), "Too many objects in one push: the import holds %count% objects already."};
    static constexpr ErrorId LooseIdMismatch = {ErrorOf(MsgGroup::GraphData, 165, E_FAILED, EV_FAULT, 3), "Loose object %path% was sent as %sha% but its content is %content%."};
    static constexpr ErrorId PackIdMismatch = {ErrorOf(MsgGroup::GraphData, 170, E_FAILED, EV_FAULT, 3), "Pack index %index% lists %sha% for an object whose content is %content%."};
    static constexpr ErrorId RefAlreadyExists = {ErrorOf(MsgGroup::GraphData, 171, E_FAILED, EV_ILLEGAL, 1), "Reference %refName% already exists."};
    static constexpr ErrorId RefDoesNotExist = {ErrorOf(MsgGroup::GraphData, 172, E_FAILED, EV_UNKNOWN, 1), "Reference %refName% does not exist."};
    static constexpr ErrorId TreeTooDeep = {ErrorOf(MsgGroup::GraphData, 173, E_FAILED, EV_TOOBIG, 2), "Tree %tree% nests deeper than %limit% levels (dm.graph.maxtreedepth)."};
    // clang-format on
};
