/*
 * SqueezeEncoder.cpp: a small SQueeze encoder, for tests and fuzz seeds (the library only
 * expands this format).
 */
#include "SqueezeEncoder.h"

#include <map>
#include <queue>
#include <string>

namespace NuFXTest {

// Packs bytes in three stages: a run-length pass turns them into symbols, a Huffman tree built
// from the symbol counts gives each one a bit path, and the tree and the packed bits are written
// out. The optional header in front carries a checksum of the raw input and a file name. Node
// numbering and leaf encoding are shared by the stages, so the tree written must be the one the
// codes were taken from.
std::vector<uint8_t> SqueezeEncode(const std::vector<uint8_t>& in, bool withHeader)
{
    // Run-length pass: c 0x90 n is n copies of c; 0x90 0 is 0x90 itself.
    std::vector<int> symbols;
    for (size_t i = 0; i < in.size();) {
        uint8_t c = in[i];
        size_t run = 1;
        // The cap keeps the count in one byte: 300 equal bytes become a run of 255 and a run of
        // 45.
        while (i + run < in.size() && in[i + run] == c && run < 255)
            run++;
        // Each 0x90 is escaped singly, even within a run.
        if (c == 0x90) {
            symbols.push_back(0x90);
            symbols.push_back(0);
            i += 1;
            continue;
        }
        symbols.push_back(c);
        // A run takes three symbols, so two equal bytes are cheaper as literals.
        if (run >= 3) {
            symbols.push_back(0x90);
            symbols.push_back(static_cast<int>(run));
            i += run;
        } else {
            i += 1;
        }
    }
    // The end marker also keeps the symbol list from being empty when the input is.
    symbols.push_back(256);

    // Huffman tree over the symbols; leaves are -(symbol + 1), node 0 is the root.
    std::map<int, uint32_t> freq;
    for (int s : symbols)
        freq[s]++;
    struct Item {
        uint32_t weight;
        int id;      // >= 0: internal node index + 1000; < 0: leaf
    };
    // The reversed comparison puts the lightest item on top.
    auto cmp = [](const Item& a, const Item& b) { return a.weight > b.weight; };
    std::priority_queue<Item, std::vector<Item>, decltype(cmp)> heap(cmp);
    for (auto& [s, f] : freq)
        heap.push({f, -(s + 1)});
    std::vector<std::pair<int, int>> built;     // children, in build order
    if (heap.size() == 1) {
        Item only = heap.top();
        // With one symbol (empty input) there is nothing to merge, so both sides of the root point
        // to the same leaf.
        built.push_back({only.id, only.id});
    } else {
        while (heap.size() > 1) {
            Item a = heap.top();
            heap.pop();
            Item b = heap.top();
            heap.pop();
            built.push_back({a.id, b.id});
            heap.push({a.weight + b.weight, static_cast<int>(built.size() - 1) + 1000});
        }
    }
    // Renumber so that the last node built (the root) is node 0.
    const int n = static_cast<int>(built.size());
    // With three nodes, build indices 0, 1, 2 become 2, 1, 0. Leaves are negative and pass
    // unchanged.
    auto renum = [n](int id) { return id >= 1000 ? n - 1 - (id - 1000) : id; };
    std::vector<std::pair<int, int>> nodes(n);
    for (int i = 0; i < n; i++)
        nodes[renum(i + 1000)] = {renum(built[i].first), renum(built[i].second)};

    std::map<int, std::vector<int>> codes;
    std::vector<std::pair<int, std::vector<int>>> stack{{0, {}}};
    while (!stack.empty()) {
        auto [node, path] = stack.back();
        stack.pop_back();
        for (int side = 0; side < 2; side++) {
            int child = side == 0 ? nodes[node].first : nodes[node].second;
            std::vector<int> p = path;
            p.push_back(side);
            if (child < 0) {
                // The first path wins, so the lone symbol's code is a single 0 bit.
                if (!codes.count(-(child + 1)))
                    codes[-(child + 1)] = p;
            } else {
                stack.push_back({child, p});
            }
        }
    }

    std::vector<uint8_t> out;
    if (withHeader) {
        uint32_t sum = 0;
        for (uint8_t b : in)
            sum += b;
        out = {0x76, 0xff, static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8)};
        for (char c : std::string("TEST.FILE"))
            out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    for (auto& [l, r] : nodes) {
        for (int v : {l, r}) {
            // Low byte first, negatives in two's complement: the end marker's leaf, -257, is
            // written as 0xff 0xfe.
            out.push_back(static_cast<uint8_t>(v & 0xff));
            out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
        }
    }
    uint32_t bitBuf = 0;
    int bitCount = 0;
    for (int s : symbols) {
        for (int bit : codes[s]) {
            // Bits fill each byte from the lowest up: path 1, 0, 1 in an empty byte gives 0x05.
            bitBuf |= static_cast<uint32_t>(bit) << bitCount;
            if (++bitCount == 8) {
                out.push_back(static_cast<uint8_t>(bitBuf));
                bitBuf = 0;
                bitCount = 0;
            }
        }
    }
    // The unused high bits of the last byte stay zero.
    if (bitCount > 0)
        out.push_back(static_cast<uint8_t>(bitBuf));
    return out;
}

} // namespace NuFXTest
