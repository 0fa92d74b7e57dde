// Messages of view mapping.
#pragma once

#include "support/error.h"

// Holds the texts for wildcard mistakes in map lines and for combinations that grow too many;
// %arg% and %arg2% stand for the offending patterns.
struct MsgMap {
    // clang-format off
    static constexpr ErrorId TooManyDots = {0x31011023, "Only three %'...'% permitted in '%arg%'."};
    static constexpr ErrorId TooManyStars = {0x31011024, "Too many %'*'%'s in '%arg%'."};
    static constexpr ErrorId Duplicate = {0x31011025, "Duplicate wildcards in '%arg%'."};
    static constexpr ErrorId Incompatible = {0x32011026, "Incompatible wildcards '%arg%' %'<->'% '%arg2%'."};
    static constexpr ErrorId Juxtaposed = {0x3127104a, "Senseless juxtaposition of wildcards in '%arg%'."};
    static constexpr ErrorId TooWild = {0x3027104f, "Excessive combinations of wildcards in path and maps."};
    // Also steers code: ViewMap::TreeDepthLess returns false when a map's empty reason is this
    // message.
    static constexpr ErrorId TooWildJoin = {0x30271049, "Excessive combinations of wildcard %'...'% in path and maps."};
    // clang-format on
};
