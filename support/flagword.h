// A word of flag bits of one vocabulary (a command's service flags, a
// server's services): combined and tested only with its own names, so
// that a number, a number's name or a number carried through a call does
// not pass for one. FromWord and Word convert where a stored or wire word
// is read or written.
#pragma once

template <class Tag, class W>
class FlagWord {
public:
    constexpr FlagWord() = default;
    static constexpr FlagWord FromWord(W word) { return FlagWord(word); }
    constexpr W Word() const { return bits; }

    friend constexpr FlagWord operator|(FlagWord a, FlagWord b) { return FlagWord(a.bits | b.bits); }
    friend constexpr FlagWord operator&(FlagWord a, FlagWord b) { return FlagWord(a.bits & b.bits); }
    constexpr FlagWord operator~() const { return FlagWord(~bits); }
    constexpr FlagWord &operator|=(FlagWord o) {
        bits |= o.bits;
        return *this;
    }
    constexpr FlagWord &operator&=(FlagWord o) {
        bits &= o.bits;
        return *this;
    }
    friend constexpr bool operator==(FlagWord, FlagWord) = default;

    // Any bit set; a test is "if (mask & SvcLocalOpens)".
    constexpr explicit operator bool() const { return bits != 0; }
    // Every bit of `all` set.
    constexpr bool All(FlagWord all) const { return (bits & all.bits) == all.bits; }

private:
    explicit constexpr FlagWord(W word) : bits(word) {}
    W bits = 0;
};
