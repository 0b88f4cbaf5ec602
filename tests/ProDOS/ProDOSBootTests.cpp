/*
 * The boot block that formatting writes, run on a small 6502 interpreter: from a block device
 * through its ProDOS driver, and from a Disk II whose tracks come from the library's own nibble
 * writer. Either way it must find PRODOS, load it at $2000 and jump there.
 */
#include "ProDOSTestUtil.h"

#include <filesystem>
#include <functional>
#include <unistd.h>

using namespace prodostest;

namespace {

/* The 6502 instructions, with the flags and the stack, that a boot loader needs. */
class Cpu {
public:
    // The flags in p keep their 6502 places: 0x01 carry, 0x02 zero, 0x08 decimal, 0x40 overflow,
    // 0x80 negative. The stack pointer names the next free byte of page one, so the first push
    // lands at $01FF.
    uint8_t a = 0, x = 0, y = 0, sp = 0xff, p = 0x24;
    uint16_t pc = 0;
    // Every access goes through these two, opcode fetches and stack included. They must be set
    // before the first Step, since calling an empty std::function throws; the constructor of
    // Machine does it.
    std::function<uint8_t(uint16_t)> read;
    std::function<void(uint16_t, uint8_t)> write;
    // Step sets this on an opcode it does not know and nothing here clears it, so the caller has
    // to look after each Step.
    bool bad = false;

    void Push(uint8_t v) { write(0x100 + sp--, v); }
    uint8_t Pull() { return read(0x100 + ++sp); }
    // JSR pushes the address of its own last byte, low byte on top, hence the + 1. A JSR at $0810
    // pushes $0812 and this resumes at $0813. Boot also uses it to return from the trapped
    // firmware routines.
    void Rts()
    {
        uint16_t lo = Pull();
        pc = (uint16_t) ((lo | (Pull() << 8)) + 1);
    }
    bool Flag(uint8_t f) const { return (p & f) != 0; }
    void SetFlag(uint8_t f, bool on) { p = on ? (p | f) : (p & ~f); }
    void NZ(uint8_t v)
    {
        SetFlag(0x02, v == 0);
        SetFlag(0x80, (v & 0x80) != 0);
    }

    void Step()
    {
        const uint8_t op = Fetch();
        // The operand helpers move pc as they fetch, so each instruction must call its helper
        // exactly once; a second call would eat the next opcode.
        auto zp = [&]() { return (uint16_t) Fetch(); };
        // The low byte is fetched in its own statement because C++ does not fix the order in which
        // the two sides of | are evaluated.
        auto abs = [&]() { uint16_t lo = Fetch(); return (uint16_t) (lo | (Fetch() << 8)); };
        auto indy = [&]() {
            // The pointer's high byte wraps within page zero: for z = $FF it is read from $00. Y
            // is added afterwards to the whole 16-bit address.
            uint8_t z = Fetch();
            return (uint16_t) ((read(z) | (read((uint8_t) (z + 1)) << 8)) + y);
        };
        auto branch = [&](bool take) {
            // The offset is fetched even when the branch is not taken, so that pc passes over it.
            // It counts from the following instruction: 0xfb is -5.
            int8_t off = (int8_t) Fetch();
            if (take)
                pc = (uint16_t) (pc + off);
        };
        auto cmp = [&](uint8_t r, uint8_t v) {
            // Carry set means no borrow. Comparing $10 with $20 clears it, and the difference $F0
            // sets the negative flag.
            SetFlag(0x01, r >= v);
            NZ((uint8_t) (r - v));
        };
        auto adc = [&](uint8_t v) {
            unsigned sum = a + v + (Flag(0x01) ? 1 : 0);
            // Overflow means that both operands have the same sign and the sum has the other: $50
            // + $50 = $A0 sets it while carry stays clear. It must be worked out before a is
            // replaced. The addition is binary whatever the decimal flag says.
            SetFlag(0x40, (~(a ^ v) & (a ^ sum) & 0x80) != 0);
            SetFlag(0x01, sum > 0xff);
            a = (uint8_t) sum;
            NZ(a);
        };
        auto lsr = [&](uint8_t v) { SetFlag(0x01, v & 1); v >>= 1; NZ(v); return v; };
        auto asl = [&](uint8_t v) { SetFlag(0x01, v & 0x80); v <<= 1; NZ(v); return v; };
        auto rol = [&](uint8_t v) {
            // The old carry moves into the value, so it has to be saved before the bit shifted out
            // replaces it.
            bool c = Flag(0x01);
            SetFlag(0x01, v & 0x80);
            v = (uint8_t) ((v << 1) | (c ? 1 : 0));
            NZ(v);
            return v;
        };
        auto ror = [&](uint8_t v) {
            bool c = Flag(0x01);
            SetFlag(0x01, v & 1);
            v = (uint8_t) ((v >> 1) | (c ? 0x80 : 0));
            NZ(v);
            return v;
        };
        uint16_t addr;
        switch (op) {
        case 0xa9: a = Fetch(); NZ(a); break;
        case 0xa5: a = read(zp()); NZ(a); break;
        case 0xad: a = read(abs()); NZ(a); break;
        case 0xbd: a = read((uint16_t) (abs() + x)); NZ(a); break;
        case 0xb9: a = read((uint16_t) (abs() + y)); NZ(a); break;
        case 0xb1: a = read(indy()); NZ(a); break;
        case 0xa2: x = Fetch(); NZ(x); break;
        case 0xa6: x = read(zp()); NZ(x); break;
        case 0xa0: y = Fetch(); NZ(y); break;
        case 0xa4: y = read(zp()); NZ(y); break;
        case 0xac: y = read(abs()); NZ(y); break;
        case 0xbc: y = read((uint16_t) (abs() + x)); NZ(y); break;
        case 0x85: write(zp(), a); break;
        case 0x8d: write(abs(), a); break;
        case 0x9d: write((uint16_t) (abs() + x), a); break;
        case 0x99: write((uint16_t) (abs() + y), a); break;
        case 0x91: write(indy(), a); break;
        case 0x86: write(zp(), x); break;
        case 0x84: write(zp(), y); break;
        case 0xc9: cmp(a, Fetch()); break;
        case 0xc5: cmp(a, read(zp())); break;
        case 0xd9: cmp(a, read((uint16_t) (abs() + y))); break;
        case 0x29: a &= Fetch(); NZ(a); break;
        case 0x25: a &= read(zp()); NZ(a); break;
        case 0x09: a |= Fetch(); NZ(a); break;
        case 0x05: a |= read(zp()); NZ(a); break;
        case 0x49: a ^= Fetch(); NZ(a); break;
        case 0x59: a ^= read((uint16_t) (abs() + y)); NZ(a); break;
        case 0x69: adc(Fetch()); break;
        // Subtraction is addition of the complement, with carry meaning no borrow: 5 - 3 with
        // carry set is 5 + $FC + 1 = $102, which leaves 2 and carry set.
        case 0xe9: adc((uint8_t) ~Fetch()); break;
        case 0xe6: addr = zp(); write(addr, (uint8_t) (read(addr) + 1)); NZ(read(addr)); break;
        case 0xc6: addr = zp(); write(addr, (uint8_t) (read(addr) - 1)); NZ(read(addr)); break;
        case 0xe8: NZ(++x); break;
        case 0xc8: NZ(++y); break;
        case 0xca: NZ(--x); break;
        case 0x88: NZ(--y); break;
        case 0x4a: a = lsr(a); break;
        case 0x0a: a = asl(a); break;
        case 0x2a: a = rol(a); break;
        case 0x6a: a = ror(a); break;
        case 0x5e: addr = (uint16_t) (abs() + x); write(addr, lsr(read(addr))); break;
        // BIT takes only the zero flag from the AND with a; negative and overflow are copies of
        // bits 7 and 6 of the memory byte, and a keeps its value.
        case 0x24: {
            uint8_t v = read(zp());
            SetFlag(0x02, (a & v) == 0);
            SetFlag(0x80, v & 0x80);
            SetFlag(0x40, v & 0x40);
            break;
        }
        case 0x10: branch(!Flag(0x80)); break;
        case 0x30: branch(Flag(0x80)); break;
        case 0x90: branch(!Flag(0x01)); break;
        case 0xb0: branch(Flag(0x01)); break;
        case 0xd0: branch(!Flag(0x02)); break;
        case 0xf0: branch(Flag(0x02)); break;
        case 0x4c: pc = abs(); break;
        case 0x6c: addr = abs(); pc = (uint16_t) (read(addr) | (read((uint16_t) (addr + 1)) << 8)); break;
        case 0x20:
            addr = abs();
            // abs has already moved pc past both operand bytes, so pc - 1 is the last byte of this
            // JSR, as Rts expects. The high byte goes first.
            Push((uint8_t) ((pc - 1) >> 8));
            Push((uint8_t) (pc - 1));
            pc = addr;
            break;
        case 0x60: Rts(); break;
        case 0x18: SetFlag(0x01, false); break;
        case 0x38: SetFlag(0x01, true); break;
        case 0xd8: SetFlag(0x08, false); break;
        case 0xaa: x = a; NZ(x); break;
        case 0xa8: y = a; NZ(y); break;
        case 0x8a: a = x; NZ(a); break;
        case 0x98: a = y; NZ(a); break;
        // pc is already one past the opcode here, which is why Boot reports pc - 1.
        default: bad = true; break;
        }
    }

private:
    uint8_t Fetch() { return read(pc++); }
};

/* An Apple II with one boot device in a slot; the firmware is stood in for by traps. */
class Machine {
public:
    std::vector<uint8_t> mem = std::vector<uint8_t>(65536, 0);
    Cpu cpu;
    std::string printed;
    std::function<void()> driver;                 // a block device's ProDOS driver, when there is one
    uint16_t driverAddr = 0;
    std::vector<std::vector<uint8_t>> tracks;     // a Disk II's nibble tracks, when there is one
    int slot = 0;
    // Runs from 0 to 69, two steps for each of 35 tracks, so halfTrack / 2 stays a valid index
    // into tracks.
    int halfTrack = 0;
    size_t nibblePos = 0;
    int maxTrack = 0;

    Machine()
    {
        // Both callbacks hold this object's address, so a Machine must not be copied or moved: the
        // copy's processor would go on using the first one's memory.
        cpu.read = [this](uint16_t addr) { return Read(addr); };
        cpu.write = [this](uint16_t addr, uint8_t v) {
            // A soft switch reacts to being addressed, so a write there acts like a read. Writes
            // from $C100 up are dropped, as for ROM; the tests fill that area through mem
            // directly.
            if (addr >= 0xc000 && addr < 0xc100)
                (void) Read(addr);
            else if (addr < 0xc000)
                mem[addr] = v;
        };
    }

    uint8_t Read(uint16_t addr)
    {
        // Each slot owns 16 switches from $C080 + slot * 16. For slot 6 that is $C0E0 to $C0EF:
        // $C0EC shifted right by 4 ends in the bits 110.
        if (addr >= 0xc080 && addr < 0xc100 && ((addr >> 4) & 7) == slot) {
            int sw = addr & 0x0f;
            // Odd switches turn on the magnets of phases 0 to 3; turning one off moves nothing.
            if (sw < 8 && (sw & 1)) {
                int phase = sw / 2;
                // The head follows only a neighbouring magnet. At half track 2, phase 3 pulls it
                // in to 3 and phase 1 back to 1, while phases 0 and 2 leave it where it is.
                if (phase == ((halfTrack + 1) & 3) && halfTrack < 69)
                    halfTrack++;
                else if (phase == ((halfTrack + 3) & 3) && halfTrack > 0)
                    halfTrack--;
                maxTrack = std::max(maxTrack, halfTrack / 2);
            } else if (sw == 0x0c && !tracks.empty()) {
                const std::vector<uint8_t>& t = tracks[halfTrack / 2];
                // Between two tracks only $FF comes back, so no sector can be found there. On a
                // track each read delivers the next byte, and the remainder closes the track into
                // a ring.
                return (halfTrack & 1) ? 0xff : t[nibblePos++ % t.size()];
            }
            return 0;
        }
        return mem[addr];
    }

    /* Runs from $0801 until the loaded program is entered; false when it never is. */
    bool Boot(long maxSteps)
    {
        cpu.pc = 0x0801;
        // The boot ROM hands over the slot times 16 in X, so slot 6 arrives as $60.
        cpu.x = (uint8_t) (slot << 4);
        for (long i = 0; i < maxSteps; i++) {
            // Checked before the step, so nothing of the loaded file, which is only a test
            // pattern, is ever executed.
            if (cpu.pc == 0x2000)
                return true;
            if (cpu.pc == 0xfca8) {         // monitor WAIT
                // WAIT returns with A at zero; the delay itself is skipped and costs one step.
                cpu.a = 0;
                cpu.Rts();
            } else if (cpu.pc == 0xfded) {  // monitor COUT
                // Apple II text has the high bit set; masking turns $8D into a plain "\r".
                printed += (char) (cpu.a & 0x7f);
                cpu.Rts();
            } else if (driver && cpu.pc == driverAddr) {
                driver();
                cpu.Rts();
            } else {
                cpu.Step();
                if (cpu.bad) {
                    ADD_FAILURE() << "unknown opcode at " << std::hex << cpu.pc - 1;
                    return false;
                }
            }
        }
        return false;
    }
};

/* A 140K volume whose PRODOS system file sits in the second directory block. */
std::vector<uint8_t> MakeBootVolume(std::vector<uint8_t>* pSystem, bool withSystem = true)
{
    std::vector<uint8_t> bytes = MakeFormatted(280, "BOOT.ME");
    Volume vol;
    EXPECT_EQ(vol.Open(bytes), kDIErrNone);
    // The first directory block holds the volume header and 12 entries, so 14 fillers spill into
    // the second block and PRODOS follows them there. A loader that reads just one directory block
    // would miss it.
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(AddFile(vol.FS(), ("FILLER" + std::to_string(i)).c_str(), Pattern(700 + i, i)), kDIErrNone);
    *pSystem = Pattern(17000, 99);
    if (withSystem) {
        EXPECT_EQ(AddFile(vol.FS(), "PRODOS", *pSystem, 0xff, 0), kDIErrNone);
    }
    return bytes;
}

// The first three bytes mark a slot as a disk device. The byte at $CnFF is the low byte of the
// driver's entry, so $10 in slot 7 means $C710, and zero means a Disk II. The slot must be set
// before this call.
void PutSlotSignature(Machine* pMachine, uint8_t driverOffset)
{
    const int base = 0xc000 + pMachine->slot * 0x100;
    pMachine->mem[base + 0x01] = 0x20;
    pMachine->mem[base + 0x03] = 0x00;
    pMachine->mem[base + 0x05] = 0x03;
    pMachine->mem[base + 0xff] = driverOffset;
}

}  // namespace

TEST(ProDOSBoot, BlockDeviceLoadsProDOSThroughItsDriver)
{
    std::vector<uint8_t> system;
    std::vector<uint8_t> image = MakeBootVolume(&system);

    Machine m;
    m.slot = 7;
    PutSlotSignature(&m, 0x10);
    m.driverAddr = 0xc710;
    int reads = 0;
    // Plays the driver: the command is in $42, the unit in $43, the buffer address in $44 and $45
    // and the block number in $46 and $47, low bytes first.
    m.driver = [&]() {
        EXPECT_EQ(m.mem[0x42], 1);          // READ
        EXPECT_EQ(m.mem[0x43], 0x70);       // slot 7, drive 1
        const long block = m.mem[0x46] | (m.mem[0x47] << 8);
        const uint16_t buf = (uint16_t) (m.mem[0x44] | (m.mem[0x45] << 8));
        // ASSERT returns from this lambda only, before the copy could read past the end of the
        // image.
        ASSERT_LT(block, 280);
        memcpy(&m.mem[buf], &image[block * kBlk], kBlk);
        m.cpu.a = 0;
        // Carry clear is the driver's sign for success.
        m.cpu.SetFlag(0x01, false);
        reads++;
    };
    memcpy(&m.mem[0x0800], DiskFSProDOS::gHDBlock0, kBlk);

    ASSERT_TRUE(m.Boot(2000000)) << "printed: " << m.printed;
    EXPECT_EQ(memcmp(&m.mem[0x2000], system.data(), system.size()), 0);
    // The loaded program still has to find its boot device, in X and in $43.
    EXPECT_EQ(m.cpu.x, 0x70);
    EXPECT_EQ(m.mem[0x43], 0x70);
    EXPECT_EQ(reads, 2 + 1 + 34);           // two directory blocks, the index block, the file
}

TEST(ProDOSBoot, DiskIILoadsProDOSFromNibbleTracks)
{
    std::vector<uint8_t> system;
    std::vector<uint8_t> image = MakeBootVolume(&system);
    ASSERT_EQ(memcmp(image.data(), DiskFSProDOS::gFloppyBlock0, kBlk), 0);

    // The tracks as a Disk II sees them, written by the library's nibble layer.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("korvane-boot-" + std::to_string(getpid()) + ".nib")).string();
    std::filesystem::remove(path);
    Machine m;
    {
        DiskImg nib;
        ASSERT_EQ(nib.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatNib525_6656,
                                  DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std),
                                  DiskImg::kSectorOrderPhysical, DiskImg::kFormatGenericPhysicalOrd, 35, 16, false),
                  kDIErrNone);
        // Gives, for each physical sector, the 256-byte piece of the track it holds. Physical
        // sector 2 holds piece 1, the second half of block 0, so neighbouring pieces lie two
        // sectors apart.
        static const int raw2prodos[16] = { 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15 };
        for (int t = 0; t < 35; t++) {
            for (int ph = 0; ph < 16; ph++)
                ASSERT_EQ(nib.WriteTrackSector(t, ph, &image[t * 4096 + raw2prodos[ph] * 256]), kDIErrNone);
        }
        for (int t = 0; t < 35; t++) {
            std::vector<uint8_t> track(DiskImg::kTrackAllocSize);
            long len = 0;
            ASSERT_EQ(nib.ReadNibbleTrack(t, track.data(), &len), kDIErrNone);
            // Cut to the real length, because Read wraps at size() and would otherwise run through
            // the unused rest of the buffer.
            track.resize(len);
            m.tracks.push_back(track);
        }
        nib.CloseImage();
    }
    std::filesystem::remove(path);

    m.slot = 6;
    PutSlotSignature(&m, 0x00);
    // The boot ROM has read physical sector 0 of track 0, the first half of block 0, and no more,
    // and left its table of 6-and-2 disk bytes at $0356 (indexed by disk byte from $02D6).
    static const uint8_t diskBytes[64] = {
        0x96, 0x97, 0x9a, 0x9b, 0x9d, 0x9e, 0x9f, 0xa6, 0xa7, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb2, 0xb3,
        0xb4, 0xb5, 0xb6, 0xb7, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xcb, 0xcd, 0xce, 0xcf, 0xd3,
        0xd6, 0xd7, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xe5, 0xe6, 0xe7, 0xe9, 0xea, 0xeb, 0xec,
        0xed, 0xee, 0xef, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
    };
    // For example, disk byte $96 puts 0 at $036C and $FF puts 63 at $03D5.
    for (int i = 0; i < 64; i++)
        m.mem[0x02d6 + diskBytes[i]] = (uint8_t) i;
    memcpy(&m.mem[0x0800], image.data(), 256);
    // $EA is not among the opcodes that Step knows, so a loader that enters its second half before
    // loading it fails at once.
    memset(&m.mem[0x0900], 0xea, 256);
    // The head starts at some point within the track, so the loader has to search for its sectors.
    m.nibblePos = 1234;

    ASSERT_TRUE(m.Boot(50000000)) << "printed: " << m.printed;
    EXPECT_EQ(memcmp(&m.mem[0x2000], system.data(), system.size()), 0);
    EXPECT_EQ(m.cpu.x, 0x60);
    // The head must have left track 0, so the drive's stepping was exercised too.
    EXPECT_GT(m.maxTrack, 0);
}

TEST(ProDOSBoot, WithoutProDOSItSaysSoAndStops)
{
    std::vector<uint8_t> system;
    std::vector<uint8_t> image = MakeBootVolume(&system, false);
    Machine m;
    m.slot = 5;
    PutSlotSignature(&m, 0x0a);
    m.driverAddr = 0xc50a;
    m.driver = [&]() {
        const long block = m.mem[0x46] | (m.mem[0x47] << 8);
        memcpy(&m.mem[m.mem[0x44] | (m.mem[0x45] << 8)], &image[block * kBlk], kBlk);
        m.cpu.SetFlag(0x01, false);
    };
    memcpy(&m.mem[0x0800], image.data(), kBlk);
    // The loader never reaches $2000, so the steps run out. An unknown opcode also returns false,
    // but it records a failure of its own.
    EXPECT_FALSE(m.Boot(200000));
    EXPECT_EQ(m.printed, "NO PRODOS\r");
}
