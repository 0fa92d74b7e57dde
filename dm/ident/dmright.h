// A protection right: the level a command needs (PB_LIST, PB_READ, ...),
// or the levels a db.protect row grants, a mask of them. A number does not
// become one: a level as db.protect or the wire holds it turns into one
// through DmRight::Stored where it is read, and back through Level() where
// it is written; the values are the stored ones.
#pragma once

class DmRight {
public:
    constexpr DmRight() = default;
    static constexpr DmRight Stored(int level) { return DmRight(level); }
    constexpr int Level() const { return bits; }
    constexpr bool IsNone() const { return bits == 0; }
    // Whether these levels (a row's mask) grant any of wanted's.
    constexpr bool Grants(DmRight wanted) const { return (bits & wanted.bits) != 0; }
    constexpr DmRight operator|(DmRight other) const { return DmRight(bits | other.bits); }
    constexpr bool operator==(const DmRight &) const = default;

private:
    explicit constexpr DmRight(int level) : bits(level) {}
    int bits = 0;
};

inline constexpr DmRight PB_LIST = DmRight::Stored(1);
inline constexpr DmRight PB_READ = DmRight::Stored(2);
inline constexpr DmRight PB_BRANCH = DmRight::Stored(4);
inline constexpr DmRight PB_OPEN = DmRight::Stored(8);
inline constexpr DmRight PB_WRITE = DmRight::Stored(16);
inline constexpr DmRight PB_REVIEW = DmRight::Stored(32);
inline constexpr DmRight PB_SUPER = DmRight::Stored(64);
inline constexpr DmRight PB_ADMIN = DmRight::Stored(128);
inline constexpr DmRight PB_OWNER = DmRight::Stored(256);
// Every right a "write" row grants, and every right a "super" row does.
inline constexpr DmRight PB_WRITE_ALL = PB_LIST | PB_READ | PB_BRANCH | PB_OPEN | PB_WRITE;
inline constexpr DmRight PB_ALL = PB_WRITE_ALL | PB_REVIEW | PB_SUPER | PB_ADMIN;
// Marks of the file-argument bundle that no db.protect row grants: a
// lookup that checks names only, and the graph-permission rule of a forced
// repo form edit.
inline constexpr DmRight PB_NAMES_ONLY = DmRight::Stored(4096);
inline constexpr DmRight PB_GRAPH_RULE = DmRight::Stored(512);
