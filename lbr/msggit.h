// Messages of the git object store.
#pragma once

#include "support/error.h"

// Pairs the failures of reading and writing git objects with a code, severity, generic class and
// text, as constants with no state. The last number given to ErrorOf is the count of %name%
// arguments in the text, 5 for PackRead, so the two change together. Callers supply arguments in
// the order the text names them. Codes are grouped by subject with gaps between the groups, and
// one must not be used twice. Invalid operations and failed pack construction are E_FATAL, while
// damaged indexes, entries and deltas are E_FAILED.
struct MsgGit {
    // Loose objects and the store.
    // clang-format off
    static constexpr ErrorId BadBlobSha = {ErrorOf(MsgGroup::Git, 100, E_FAILED, EV_USAGE, 1), "%sha% is not a valid blob sha."};
    // In git's format a loose object opens with its type, a blank, its decimal size and a NUL, as
    // in "blob 12", before the content.
    static constexpr ErrorId BadObjectHeader = {ErrorOf(MsgGroup::Git, 101, E_FAILED, EV_FAULT, 1), "Invalid object header for %sha%."};
    static constexpr ErrorId ReadOnly = {ErrorOf(MsgGroup::Git, 102, E_FAILED, EV_FAULT, 0), "This librarian type only supports read-only access."};
    static constexpr ErrorId LooseBadOp = {ErrorOf(MsgGroup::Git, 103, E_FATAL, EV_FAULT, 1), "LbrGraphLoose: invalid operation %operation%."};
    static constexpr ErrorId WriteOnly = {ErrorOf(MsgGroup::Git, 104, E_FAILED, EV_FAULT, 0), "This librarian type only supports write access."};
    static constexpr ErrorId WriterBadOp = {ErrorOf(MsgGroup::Git, 105, E_FATAL, EV_FAULT, 1), "LbrGraphLooseWriter: invalid operation %operation%."};
    static constexpr ErrorId PackMissing = {ErrorOf(MsgGroup::Git, 106, E_FATAL, EV_FAULT, 0), "Pack file missing."};

    // Pack indexes.
    static constexpr ErrorId FanoutRead = {ErrorOf(MsgGroup::Git, 110, E_FAILED, EV_FAULT, 1), "Failed to read fanout table from %indexfile%"};
    static constexpr ErrorId ShaEof = {ErrorOf(MsgGroup::Git, 111, E_FAILED, EV_FAULT, 1), "Premature EOF during SHA read from %indexfile%"};
    // Separate from ShaEof so that a read ending inside an id can be told from one that finds
    // nothing left.
    static constexpr ErrorId ShaPartial = {ErrorOf(MsgGroup::Git, 112, E_FAILED, EV_FAULT, 1), "Unexpected partial SHA read from %indexfile%"};
    static constexpr ErrorId OffsetEof = {ErrorOf(MsgGroup::Git, 113, E_FAILED, EV_FAULT, 1), "Premature EOF during offset read from %indexfile%"};
    static constexpr ErrorId OffsetPartial = {ErrorOf(MsgGroup::Git, 114, E_FAILED, EV_FAULT, 1), "Unexpected partial offset read from %indexfile%"};
    // Large offsets are the 8-byte table of a version 2 index, used for entries whose position
    // does not fit in 31 bits.
    static constexpr ErrorId LargeEof = {ErrorOf(MsgGroup::Git, 115, E_FAILED, EV_FAULT, 1), "Premature EOF during large offset read from %indexfile%"};
    static constexpr ErrorId LargePartial = {ErrorOf(MsgGroup::Git, 116, E_FAILED, EV_FAULT, 1), "Unexpected partial large offset read from %indexfile%"};
    static constexpr ErrorId IndexTooLarge = {ErrorOf(MsgGroup::Git, 117, E_FAILED, EV_TOOBIG, 0), "Unable to handle a pack index this large"};
    // The fanout holds 256 running totals, entry b counting the ids whose first byte is at most b.
    // A total of 5 followed by 3 is therefore impossible, and a search bounded by them would get a
    // negative range.
    static constexpr ErrorId FanoutBad = {ErrorOf(MsgGroup::Git, 118, E_FAILED, EV_FAULT, 1), "Fanout table of %indexfile% is out of order."};
    // An offset with its top bit set is an index into the large table: 0x80000002 means entry 2,
    // which a table of two entries does not have.
    static constexpr ErrorId LargeIndexBad = {ErrorOf(MsgGroup::Git, 119, E_FAILED, EV_FAULT, 2), "Large offset %largeindex% of %indexfile% lies outside its table."};

    // Pack files and entries.
    static constexpr ErrorId PackHeaderRead = {ErrorOf(MsgGroup::Git, 120, E_FAILED, EV_FAULT, 1), "Failed to read pack header from %packfile%"};
    // A pack begins with the four letters PACK, a version and an object count.
    static constexpr ErrorId PackHeaderBad = {ErrorOf(MsgGroup::Git, 121, E_FAILED, EV_FAULT, 1), "Unrecognized packfile header in %packfile%"};
    static constexpr ErrorId TypeByte = {ErrorOf(MsgGroup::Git, 122, E_FAILED, EV_FAULT, 1), "Failed to read object type byte from %packfile%"};
    // The type byte carries the low 4 bits of the size and later bytes 7 bits each while the top
    // bit is set: B5 0A is kind 3 with size 5 + (10 << 4) = 165.
    static constexpr ErrorId SizeByte = {ErrorOf(MsgGroup::Git, 123, E_FAILED, EV_FAULT, 2), "Failed to read object size byte from %packfile%. Error was on byte %bytenumber%."};
    static constexpr ErrorId DeltaOffset = {ErrorOf(MsgGroup::Git, 124, E_FAILED, EV_FAULT, 1), "Failed to read delta source offset at %offset%"};
    static constexpr ErrorId UnknownType = {ErrorOf(MsgGroup::Git, 125, E_FAILED, EV_FAULT, 0), "Unrecognized object type"};
    static constexpr ErrorId PackRead = {ErrorOf(MsgGroup::Git, 126, E_FAILED, EV_FAULT, 5), "Error reading object type %objType% with sha %objSha% of length %expectedLength% at offset %offset% from pack %pack%."};
    static constexpr ErrorId PackBadOp = {ErrorOf(MsgGroup::Git, 127, E_FATAL, EV_FAULT, 1), "LbrGraphPack: invalid operation %operation%."};
    // Kinds 1 to 4 are whole objects and 6 and 7 are deltas; 0 and 5 name no object in git's
    // format.
    static constexpr ErrorId NoObjectKind = {ErrorOf(MsgGroup::Git, 128, E_FAILED, EV_FAULT, 3), "Pack entry at offset %offset% of %packfile% has kind %kind%, which holds no object."};

    // Deltas.
    static constexpr ErrorId DeltaOffsetCont = {ErrorOf(MsgGroup::Git, 130, E_FAILED, EV_FAULT, 1), "Failed to read delta source offset continuation byte %bytenumber%"};
    static constexpr ErrorId Varint = {ErrorOf(MsgGroup::Git, 131, E_FAILED, EV_FAULT, 0), "Failed to read varintZ byte"};
    // The low bits of a copy instruction's first byte say which offset and size bytes follow: 0x91
    // is followed by one of each.
    static constexpr ErrorId CopyOffset = {ErrorOf(MsgGroup::Git, 132, E_FAILED, EV_FAULT, 0), "Failure reading offset bytes for delta copy instruction."};
    static constexpr ErrorId CopySize = {ErrorOf(MsgGroup::Git, 133, E_FAILED, EV_FAULT, 0), "Failure reading length bytes for delta copy instruction."};
    static constexpr ErrorId InsertBytes = {ErrorOf(MsgGroup::Git, 134, E_FAILED, EV_FAULT, 1), "Failure reading insert instruction bytes at byte %bytenumber%."};
    // A delta names its base either by id or by distance back in the same pack; this is the first
    // kind, OfsNotFound the second.
    static constexpr ErrorId RefNotFound = {ErrorOf(MsgGroup::Git, 135, E_FAILED, EV_FAULT, 1), "Failed to find source by reference sha %sha%"};
    // A delta states the lengths of its base and its result before its instructions; BaseLength is
    // the counterpart for the base.
    static constexpr ErrorId ResultLength = {ErrorOf(MsgGroup::Git, 136, E_FAILED, EV_FAULT, 2), "Delta instructions anticipated a result length of %expected%, but the actual result was length %actual%."};
    static constexpr ErrorId OfsNotFound = {ErrorOf(MsgGroup::Git, 137, E_FAILED, EV_FAULT, 1), "Failed to find delta source at offset %offset%"};
    static constexpr ErrorId RefShort = {ErrorOf(MsgGroup::Git, 138, E_FAILED, EV_FAULT, 1), "Failed to read delta source sha at offset %offset%"};
    // Copying 10 bytes from offset 95 of a 100-byte base would need bytes up to 104.
    static constexpr ErrorId CopyPastBase = {ErrorOf(MsgGroup::Git, 139, E_FAILED, EV_FAULT, 3), "Delta copy of %size% bytes from offset %copyoffset% reaches past the end of its base of %baselength% bytes."};
    static constexpr ErrorId DeltaLoop = {ErrorOf(MsgGroup::Git, 140, E_FAILED, EV_FAULT, 1), "Delta chain returns to the entry at offset %offset%."};
    // Classed EV_TOOBIG rather than EV_FAULT: the chain passes a limit on depth, which does not
    // make it malformed.
    static constexpr ErrorId DeltaTooDeep = {ErrorOf(MsgGroup::Git, 141, E_FAILED, EV_TOOBIG, 2), "Delta chain at offset %offset% is deeper than %depth% entries."};
    static constexpr ErrorId NoBase = {ErrorOf(MsgGroup::Git, 142, E_FAILED, EV_FAULT, 1), "Delta %sha% has no base to read."};
    static constexpr ErrorId DeltaTooBig = {ErrorOf(MsgGroup::Git, 143, E_FAILED, EV_TOOBIG, 2), "Delta %sha% is too large to hold (%size% bytes)."};

    // Content that does not match what names it.
    static constexpr ErrorId SizeMismatch = {ErrorOf(MsgGroup::Git, 144, E_FAILED, EV_FAULT, 3), "Object %sha% holds %actual% bytes where its header says %expected%."};
    // An object's id is the hash of its header and content, so hashing what was read shows whether
    // it belongs to the name.
    static constexpr ErrorId IdMismatch = {ErrorOf(MsgGroup::Git, 145, E_FAILED, EV_FAULT, 2), "Object stored as %sha% has the content of %actual%."};
    static constexpr ErrorId BaseLength = {ErrorOf(MsgGroup::Git, 146, E_FAILED, EV_FAULT, 3), "Delta %sha% wants a base of %expected% bytes, but its base holds %actual%."};
    static constexpr ErrorId DeltaShort = {ErrorOf(MsgGroup::Git, 147, E_FAILED, EV_FAULT, 3), "Delta %sha% holds %actual% bytes of data where its entry says %expected%."};

    // A reader's limit on the objects it gives.
    static constexpr ErrorId ObjectTooLarge = {ErrorOf(MsgGroup::Git, 148, E_FAILED, EV_TOOBIG, 4), "Object %sha% is %size% bytes, more than the limit of %limit% bytes (%setting%)."};
    // Counts the instructions, not the object they build: a few bytes of copies can produce a
    // large result, so the two sizes need separate limits.
    static constexpr ErrorId DeltaDataTooLarge = {ErrorOf(MsgGroup::Git, 149, E_FAILED, EV_TOOBIG, 4), "Delta %sha% holds %size% bytes of instructions, more than the limit of %limit% bytes (%setting%)."};

    // Pack writing.
    static constexpr ErrorId PackCountMismatch = {ErrorOf(MsgGroup::Git, 150, E_FATAL, EV_FAULT, 2), "Pack construction wrote %actual% objects rather than the anticipated %expected% objects."};
    static constexpr ErrorId PackObjectMissing = {ErrorOf(MsgGroup::Git, 151, E_FATAL, EV_FAULT, 1), "Pack construction failure: object %sha% missing from database."};
    // clang-format on
};
