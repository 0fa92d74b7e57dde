// Messages of the git object store.
#pragma once

#include "support/error.h"

struct MsgGit {
    // Loose objects and the store.
    static constexpr ErrorId BadBlobSha = {ErrorOf(7, 100, E_FAILED, EV_USAGE, 1), "%sha% is not a valid blob sha."};
    static constexpr ErrorId BadObjectHeader = {ErrorOf(7, 101, E_FAILED, EV_FAULT, 1), "Invalid object header for %sha%."};
    static constexpr ErrorId ReadOnly = {ErrorOf(7, 102, E_FAILED, EV_FAULT, 0), "This librarian type only supports read-only access."};
    static constexpr ErrorId LooseBadOp = {ErrorOf(7, 103, E_FATAL, EV_FAULT, 1), "LbrGraphLoose: invalid operation %operation%."};
    static constexpr ErrorId WriteOnly = {ErrorOf(7, 104, E_FAILED, EV_FAULT, 0), "This librarian type only supports write access."};
    static constexpr ErrorId WriterBadOp = {ErrorOf(7, 105, E_FATAL, EV_FAULT, 1), "LbrGraphLooseWriter: invalid operation %operation%."};
    static constexpr ErrorId PackMissing = {ErrorOf(7, 106, E_FATAL, EV_FAULT, 0), "Pack file missing."};

    // Pack indexes.
    static constexpr ErrorId FanoutRead = {ErrorOf(7, 110, E_FAILED, EV_FAULT, 1), "Failed to read fanout table from %indexfile%"};
    static constexpr ErrorId ShaEof = {ErrorOf(7, 111, E_FAILED, EV_FAULT, 1), "Premature EOF during SHA read from %indexfile%"};
    static constexpr ErrorId ShaPartial = {ErrorOf(7, 112, E_FAILED, EV_FAULT, 1), "Unexpected partial SHA read from %indexfile%"};
    static constexpr ErrorId OffsetEof = {ErrorOf(7, 113, E_FAILED, EV_FAULT, 1), "Premature EOF during offset read from %indexfile%"};
    static constexpr ErrorId OffsetPartial = {ErrorOf(7, 114, E_FAILED, EV_FAULT, 1), "Unexpected partial offset read from %indexfile%"};
    static constexpr ErrorId LargeEof = {ErrorOf(7, 115, E_FAILED, EV_FAULT, 1), "Premature EOF during large offset read from %indexfile%"};
    static constexpr ErrorId LargePartial = {ErrorOf(7, 116, E_FAILED, EV_FAULT, 1), "Unexpected partial large offset read from %indexfile%"};
    static constexpr ErrorId IndexTooLarge = {ErrorOf(7, 117, E_FAILED, EV_TOOBIG, 0), "Unable to handle a pack index this large"};
    static constexpr ErrorId FanoutBad = {ErrorOf(7, 118, E_FAILED, EV_FAULT, 1), "Fanout table of %indexfile% is out of order."};
    static constexpr ErrorId LargeIndexBad = {ErrorOf(7, 119, E_FAILED, EV_FAULT, 2), "Large offset %largeindex% of %indexfile% lies outside its table."};

    // Pack files and entries.
    static constexpr ErrorId PackHeaderRead = {ErrorOf(7, 120, E_FAILED, EV_FAULT, 1), "Failed to read pack header from %packfile%"};
    static constexpr ErrorId PackHeaderBad = {ErrorOf(7, 121, E_FAILED, EV_FAULT, 1), "Unrecognized packfile header in %packfile%"};
    static constexpr ErrorId TypeByte = {ErrorOf(7, 122, E_FAILED, EV_FAULT, 1), "Failed to read object type byte from %packfile%"};
    static constexpr ErrorId SizeByte = {ErrorOf(7, 123, E_FAILED, EV_FAULT, 2), "Failed to read object size byte from %packfile%. Error was on byte %bytenumber%."};
    static constexpr ErrorId DeltaOffset = {ErrorOf(7, 124, E_FAILED, EV_FAULT, 1), "Failed to read delta source offset at %offset%"};
    static constexpr ErrorId UnknownType = {ErrorOf(7, 125, E_FAILED, EV_FAULT, 0), "Unrecognized object type"};
    static constexpr ErrorId PackRead = {ErrorOf(7, 126, E_FAILED, EV_FAULT, 5), "Error reading object type %objType% with sha %objSha% of length %expectedLength% at offset %offset% from pack %pack%."};
    static constexpr ErrorId PackBadOp = {ErrorOf(7, 127, E_FATAL, EV_FAULT, 1), "LbrGraphPack: invalid operation %operation%."};
    static constexpr ErrorId NoObjectKind = {ErrorOf(7, 128, E_FAILED, EV_FAULT, 3), "Pack entry at offset %offset% of %packfile% has kind %kind%, which holds no object."};

    // Deltas.
    static constexpr ErrorId DeltaOffsetCont = {ErrorOf(7, 130, E_FAILED, EV_FAULT, 1), "Failed to read delta source offset continuation byte %bytenumber%"};
    static constexpr ErrorId Varint = {ErrorOf(7, 131, E_FAILED, EV_FAULT, 0), "Failed to read varintZ byte"};
    static constexpr ErrorId CopyOffset = {ErrorOf(7, 132, E_FAILED, EV_FAULT, 0), "Failure reading offset bytes for delta copy instruction."};
    static constexpr ErrorId CopySize = {ErrorOf(7, 133, E_FAILED, EV_FAULT, 0), "Failure reading length bytes for delta copy instruction."};
    static constexpr ErrorId InsertBytes = {ErrorOf(7, 134, E_FAILED, EV_FAULT, 1), "Failure reading insert instruction bytes at byte %bytenumber%."};
    static constexpr ErrorId RefNotFound = {ErrorOf(7, 135, E_FAILED, EV_FAULT, 1), "Failed to find source by reference sha %sha%"};
    static constexpr ErrorId ResultLength = {ErrorOf(7, 136, E_FAILED, EV_FAULT, 2), "Delta instructions anticipated a result length of %expected%, but the actual result was length %actual%."};
    static constexpr ErrorId OfsNotFound = {ErrorOf(7, 137, E_FAILED, EV_FAULT, 1), "Failed to find delta source at offset %offset%"};
    static constexpr ErrorId RefShort = {ErrorOf(7, 138, E_FAILED, EV_FAULT, 1), "Failed to read delta source sha at offset %offset%"};
    static constexpr ErrorId CopyPastBase = {ErrorOf(7, 139, E_FAILED, EV_FAULT, 3), "Delta copy of %size% bytes from offset %copyoffset% reaches past the end of its base of %baselength% bytes."};
    static constexpr ErrorId DeltaLoop = {ErrorOf(7, 140, E_FAILED, EV_FAULT, 1), "Delta chain returns to the entry at offset %offset%."};
    static constexpr ErrorId DeltaTooDeep = {ErrorOf(7, 141, E_FAILED, EV_TOOBIG, 2), "Delta chain at offset %offset% is deeper than %depth% entries."};
    static constexpr ErrorId NoBase = {ErrorOf(7, 142, E_FAILED, EV_FAULT, 1), "Delta %sha% has no base to read."};
    static constexpr ErrorId DeltaTooBig = {ErrorOf(7, 143, E_FAILED, EV_TOOBIG, 2), "Delta %sha% is too large to hold (%size% bytes)."};
};
