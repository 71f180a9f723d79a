// A set of slot numbers that answers its smallest member, or the next member
// from a given slot, in a few word operations whatever its size: one bit per
// slot, and above them one bit per non-empty word, level by level up to a
// single word (three levels cover 262,144 slots). Inserting and erasing
// allocate nothing once room is reserved.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mutual {

class SlotSet {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Room for the slots below count. May throw std::bad_alloc; the set is
    // then unchanged.
    void reserve(std::size_t count) {
        if (count <= capacity) return;
        std::size_t wanted = capacity == 0 ? 64 : capacity;
        while (wanted < count) wanted *= 2;
        std::vector<std::vector<std::uint64_t>> larger;
        std::size_t words = wordsFor(wanted);
        larger.emplace_back(words, 0);
        if (!levels.empty()) std::copy(levels[0].begin(), levels[0].end(), larger[0].begin());
        while (words > 1) {
            words = wordsFor(words);
            larger.emplace_back(words, 0);
        }
        // The upper levels are rebuilt from the bits below them.
        for (std::size_t level = 1; level < larger.size(); ++level) {
            const std::vector<std::uint64_t>& below = larger[level - 1];
            for (std::size_t word = 0; word < below.size(); ++word) {
                if (below[word] != 0) larger[level][word / 64] |= bitOf(word);
            }
        }
        levels.swap(larger);
        capacity = wanted;
    }

    void insert(std::size_t slot) {
        for (std::vector<std::uint64_t>& level : levels) {
            std::uint64_t& word = level[slot / 64];
            const bool wasEmpty = word == 0;
            word |= bitOf(slot);
            if (!wasEmpty) return;
            slot /= 64;
        }
    }

    // A slot that is not a member is left alone.
    void erase(std::size_t slot) {
        for (std::vector<std::uint64_t>& level : levels) {
            std::uint64_t& word = level[slot / 64];
            word &= ~bitOf(slot);
            if (word != 0) return;
            slot /= 64;
        }
    }

    bool contains(std::size_t slot) const { return slot < capacity && (levels[0][slot / 64] & bitOf(slot)) != 0; }
    bool empty() const { return levels.empty() || levels.back()[0] == 0; }
    std::size_t first() const { return next(0); }

    // The smallest member not below from; npos when there is none.
    std::size_t next(std::size_t from) const {
        // Climb while the rest of the word is empty at this level (a position
        // at one level is a word of the level below), then descend along
        // the lowest bits.
        std::size_t index = from;
        for (std::size_t level = 0; level < levels.size(); ++level) {
            const std::vector<std::uint64_t>& words = levels[level];
            if (index / 64 >= words.size()) return npos;
            const std::uint64_t rest = words[index / 64] & (~std::uint64_t{0} << (index % 64));
            if (rest != 0) {
                index = index / 64 * 64 + lowestBit(rest);
                while (level > 0) {
                    --level;
                    index = index * 64 + lowestBit(levels[level][index]);
                }
                return index;
            }
            index = index / 64 + 1;
        }
        return npos;
    }

    void clear() {
        for (std::vector<std::uint64_t>& level : levels) std::fill(level.begin(), level.end(), 0);
    }

private:
    static std::size_t wordsFor(std::size_t bits) { return (bits + 63) / 64; }
    static std::uint64_t bitOf(std::size_t index) { return std::uint64_t{1} << (index % 64); }
    static std::size_t lowestBit(std::uint64_t word) { return static_cast<std::size_t>(__builtin_ctzll(word)); }

    std::vector<std::vector<std::uint64_t>> levels;  // levels[0]: one bit per slot
    std::size_t capacity = 0;                        // slots that fit in levels[0]
};

}  // namespace mutual
