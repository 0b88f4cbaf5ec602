/*
 * Resources.cpp: resource maps of the two forms.
 */
#include "Resources.h"

#include "MacRoman.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace korvane::reformat {

namespace {

// Lists the contents of a resource fork as a text table, for the little-endian Apple IIgs form and
// the big-endian Macintosh form. Both listing functions go from the fork's header to its map and
// from there to the entries. LE and BE do not test their offsets, so each offset taken from the
// fork is checked before it is read through. The IIgs lister collects its entries first, because
// names are resources themselves, while the Mac lister writes lines as it walks and can leave a
// partial table when it fails.
uint32_t LE(std::span<const uint8_t> d, size_t off, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | d[off + (size_t) i];
    return v;
}

// The first byte is the highest: 12 34 gives 0x1234. The caller must make sure that off + n lies
// within d, and n may be at most 4 for the result to fit.
uint32_t BE(std::span<const uint8_t> d, size_t off, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | d[off + (size_t) i];
    return v;
}

constexpr size_t kIIgsMapHeaderLen = 32;
constexpr size_t kIIgsIndexEntryLen = 20;
constexpr uint16_t kIIgsResName = 0x8014;
constexpr size_t kMacMapHeaderLen = 28;

// An index entry as read; offset and size have not been checked against the fork.
struct IIgsRes {
    uint16_t type;
    uint32_t id, offset, size;
};

/* One line of the list; IIgs types take a wider column for their names. */
std::string Line(const std::string& type, const std::string& id, const std::string& size, const std::string& name,
                 int typeWidth = 6)
{
    // The widths are minimums, so a long type pushes the rest of its line to the right. The name
    // is added outside the buffer because it can be longer than that.
    char buf[96];
    snprintf(buf, sizeof(buf), "%-*s %11s %9s  ", typeWidth, type.c_str(), id.c_str(), size.c_str());
    return std::string(buf) + name + "\n";
}

constexpr int kIIgsTypeWidth = 21;  // "$802E rTaggedStrings"

/* The resource types the IIgs toolbox defines, by number. */
const struct {
    uint16_t type;
    const char* name;
} kIIgsTypeNames[] = {
    { 0x8001, "rIcon" },           { 0x8002, "rPicture" },          { 0x8003, "rControlList" },
    { 0x8004, "rControlTemplate" }, { 0x8005, "rC1InputString" },   { 0x8006, "rPString" },
    { 0x8007, "rStringList" },     { 0x8008, "rMenuBar" },          { 0x8009, "rMenu" },
    { 0x800A, "rMenuItem" },       { 0x800B, "rTextForLETextBox2" }, { 0x800C, "rCtlDefProc" },
    { 0x800D, "rCtlColorTbl" },    { 0x800E, "rWindParam1" },       { 0x800F, "rWindParam2" },
    { 0x8010, "rWindColor" },      { 0x8011, "rTextBlock" },        { 0x8012, "rStyleBlock" },
    { 0x8013, "rToolStartup" },    { 0x8014, "rResName" },          { 0x8015, "rAlertString" },
    { 0x8016, "rText" },           { 0x8017, "rCodeResource" },     { 0x8018, "rCDEVCode" },
    { 0x8019, "rCDEVFlags" },      { 0x801A, "rTwoRects" },         { 0x801B, "rFileType" },
    { 0x801C, "rListRef" },        { 0x801D, "rCString" },          { 0x801E, "rXCMD" },
    { 0x801F, "rXFCN" },           { 0x8020, "rErrorString" },      { 0x8021, "rKTransTable" },
    { 0x8022, "rWString" },        { 0x8023, "rC1OutputString" },   { 0x8024, "rSoundSample" },
    { 0x8025, "rTERuler" },        { 0x8026, "rFSequence" },        { 0x8027, "rCursor" },
    { 0x8028, "rItemStruct" },     { 0x8029, "rVersion" },          { 0x802A, "rComment" },
    { 0x802B, "rBundle" },         { 0x802C, "rFinderPath" },       { 0x802D, "rPaletteWindow" },
    { 0x802E, "rTaggedStrings" },  { 0x802F, "rPatternList" },      { 0xC001, "rRectList" },
    { 0xC002, "rPrintRecord" },    { 0xC003, "rFont" },
};

}  // namespace

// Returns null for a type not in the table, such as one an application defines; the list then
// shows the number alone.
const char* IIgsResourceTypeName(uint16_t type)
{
    for (const auto& t : kIIgsTypeNames) {
        if (t.type == type)
            return t.name;
    }
    return nullptr;
}

namespace {

// Built by Line with the default width so that it stays aligned with the Mac rows.
const std::string kHeading = Line("Type", "ID", "Size", "Name");

}  // namespace

bool ListIIgsResources(std::span<const uint8_t> fork, std::string* pOut, std::string* pError)
{
    // The length test comes first because LE would read past a short fork. The version also tells
    // the forms apart: a Mac fork whose data starts at 256 begins 00 00 01 00, which reads here as
    // 0x00010000 and is refused.
    if (fork.size() < 140 || LE(fork, 0, 4) != 0) {
        *pError = "not an Apple IIgs resource fork (no version-0 header)";
        return false;
    }
    const uint32_t mapOff = LE(fork, 4, 4), mapSize = LE(fork, 8, 4);
    // Subtracting avoids a 32-bit sum that could wrap: 0xFFFFFFF0 + 0x20 would come out as 0x10
    // and pass.
    if (mapOff > fork.size() || mapSize > fork.size() - mapOff || mapSize < kIIgsMapHeaderLen) {
        *pError = "the resource map lies outside the fork";
        return false;
    }
    std::span<const uint8_t> map = fork.subspan(mapOff, mapSize);
    const uint16_t toIndex = (uint16_t) LE(map, 0x0E, 2);
    const uint32_t indexSize = LE(map, 0x14, 4);
    // Dividing the room left avoids an overflowing product. A 232-byte map with its index at 32
    // has room for 200 / 20 = 10 entries.
    if (toIndex > map.size() || indexSize > (map.size() - toIndex) / kIIgsIndexEntryLen) {
        *pError = "the resource index lies outside the map";
        return false;
    }
    std::vector<IIgsRes> list;
    for (uint32_t i = 0; i < indexSize; i++) {
        const size_t e = toIndex + (size_t) i * kIIgsIndexEntryLen;
        const uint16_t type = (uint16_t) LE(map, e, 2);
        // Skipped rather than taken as the end, so entries after a gap are still listed.
        if (type == 0)
            continue;  // an unused entry
        list.push_back({ type, LE(map, e + 2, 4), LE(map, e + 6, 4), LE(map, e + 12, 4) });
    }
    // Names: each rResName resource with ID $0001tttt names resources of type tttt.
    std::map<std::pair<uint16_t, uint32_t>, std::string> names;
    // A second pass, since a name resource may come after the resources it names. ID 0x00018006
    // names those of type 0x8006. A name resource with a bad range is passed over, and the list
    // just lacks its names.
    for (const IIgsRes& r : list) {
        if (r.type != kIIgsResName || (r.id >> 16) != 1 || r.offset > fork.size() || r.size > fork.size() - r.offset ||
            r.size < 6)
            continue;
        std::span<const uint8_t> d = fork.subspan(r.offset, r.size);
        const uint32_t count = LE(d, 2, 4);
        size_t p = 6;
        // The count comes from the fork, so the remaining bytes limit the loop as well.
        for (uint32_t k = 0; k < count && p + 5 <= d.size(); k++) {
            const uint32_t id = LE(d, p, 4);
            const uint8_t len = d[p + 4];
            // A name that is cut off ends this resource, but the names already read are kept.
            if (p + 5 + len > d.size())
                break;
            names[{ (uint16_t) (r.id & 0xFFFF), id }] =
                MacRomanToUTF8(std::string(d.begin() + (long) p + 5, d.begin() + (long) (p + 5 + len)));
            // Four bytes of ID, one of length, then the characters: a 3-letter name at 6 puts the
            // next record at 14.
            p += 5 + len;
        }
    }
    // First write to *pOut, after the last check that can fail, so a refused fork leaves it
    // unchanged.
    pOut->assign(Line("Type", "ID", "Size", "Name", kIIgsTypeWidth));
    for (const IIgsRes& r : list) {
        char type[32];
        const char* typeName = IIgsResourceTypeName(r.type);
        snprintf(type, sizeof(type), "$%04X%s%s", r.type, typeName ? " " : "", typeName ? typeName : "");
        auto it = names.find({ r.type, r.id });
        char id[16];
        snprintf(id, sizeof(id), "$%08X", r.id);  // IIgs IDs read best in hex
        *pOut += Line(type, id, std::to_string(r.size), it == names.end() ? "" : it->second, kIIgsTypeWidth);
    }
    return true;
}

bool ListMacResources(std::span<const uint8_t> fork, std::string* pOut, std::string* pError)
{
    if (fork.size() < 16) {
        *pError = "not a Macintosh resource fork (too short for its header)";
        return false;
    }
    const uint32_t dataOff = BE(fork, 0, 4), mapOff = BE(fork, 4, 4), dataLen = BE(fork, 8, 4), mapLen = BE(fork, 12, 4);
    // The same wrap-free form as for the IIgs map. The two extra bytes are room for the type
    // count, which follows the map header.
    if (dataOff > fork.size() || dataLen > fork.size() - dataOff || mapOff > fork.size() ||
        mapLen > fork.size() - mapOff || mapLen < kMacMapHeaderLen + 2) {
        *pError = "not a Macintosh resource fork (its header points outside the fork)";
        return false;
    }
    std::span<const uint8_t> map = fork.subspan(mapOff, mapLen);
    const uint16_t typeListOff = (uint16_t) BE(map, 24, 2), nameListOff = (uint16_t) BE(map, 26, 2);
    if ((size_t) typeListOff + 2 > map.size()) {
        *pError = "the resource type list lies outside the map";
        return false;
    }
    // The count is stored less one. The mask turns 0xFFFF into 0, a map without resources, which
    // lists as a heading alone.
    const size_t types = (BE(map, typeListOff, 2) + 1) & 0xFFFF;
    pOut->assign(kHeading);
    for (size_t t = 0; t < types; t++) {
        const size_t e = typeListOff + 2 + t * 8;
        if (e + 8 > map.size()) {
            *pError = "the resource type list runs past the map";
            return false;
        }
        std::string type;
        for (int k = 0; k < 4; k++)
            type += (char) map[e + (size_t) k];
        type = MacRomanToUTF8(type);
        // Also stored less one, but not masked: 0xFFFF means 65536 here, and the check on each
        // reference stops the loop at the end of the map.
        const size_t count = BE(map, e + 4, 2) + 1;
        // Counted from the start of the type list, not from the start of the map.
        const size_t refs = typeListOff + BE(map, e + 6, 2);
        for (size_t r = 0; r < count; r++) {
            const size_t ref = refs + r * 12;
            if (ref + 12 > map.size()) {
                *pError = "a resource reference runs past the map";
                return false;
            }
            // Mac IDs are signed, so 0xFF80 is listed as -128.
            const int16_t id = (int16_t) BE(map, ref, 2);
            const uint16_t nameOff = (uint16_t) BE(map, ref + 2, 2);
            // The offset has three bytes; the byte before it holds the attributes and must be left
            // out.
            const uint32_t at = BE(map, ref + 5, 3);
            uint32_t size = 0;
            // The resource's length stands in the four bytes before its data. When they lie
            // outside the data area, the resource is still listed, with size 0.
            if ((size_t) at + 4 <= dataLen)
                size = BE(fork, dataOff + at, 4);
            std::string name;
            const size_t n = (size_t) nameListOff + nameOff;
            // 0xFFFF marks a resource without a name. The offset is tested before map[n] is read
            // as the length byte, and a name that does not fit is left blank rather than failing
            // the list.
            if (nameOff != 0xFFFF && n < map.size() && n + 1 + map[n] <= map.size())
                name = MacRomanToUTF8(std::string(map.begin() + (long) n + 1, map.begin() + (long) (n + 1 + map[n])));
            *pOut += Line(type, std::to_string(id), std::to_string(size), name);
        }
    }
    return true;
}

}  // namespace korvane::reformat
