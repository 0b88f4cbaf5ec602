/*
 * LocalTime.cpp: local civil times made host times by calendar arithmetic and a kept offset per day.
 */
#include "LocalTime.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

extern char** environ;

namespace DiskImgLib {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kOffsetVaries = INT32_MIN;

int64_t FloorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

/* The offset from UTC of the local time at a host time; false when it cannot be converted. */
bool OffsetAt(int64_t when, int32_t* pOffset)
{
    const time_t t = (time_t) when;
    struct tm tmWhen;
    if (localtime_r(&t, &tmWhen) == nullptr)
        return false;
    *pOffset = (int32_t) tmWhen.tm_gmtoff;
    return true;
}

/*
 * The offset of every local time of a day (days from 1970-01-01, as if local time were UTC), or
 * kOffsetVaries when the offset changes near it. The probes span a day before the day to a day after
 * it, half a day apart: offsets differ by far less than a day, so every host time whose local time
 * falls in the day lies in that span, and one offset throughout makes L - offset the only answer.
 * The zone's changes of offset are taken to lie more than half a day apart.
 */
int32_t DayOffset(int64_t day)
{
    const int64_t start = day * kSecondsPerDay;
    int32_t guess = 0, offset = 0;
    if (!OffsetAt(start, &guess) || !OffsetAt(start - guess, &offset))
        return kOffsetVaries;
    for (int64_t probe = start - offset - kSecondsPerDay; probe <= start - offset + 2 * kSecondsPerDay;
         probe += kSecondsPerDay / 2) {
        int32_t seen = 0;
        if (!OffsetAt(probe, &seen) || seen != offset)
            return kOffsetVaries;
    }
    return offset;
}

/* The day offsets found so far, for the value of TZ they were found under. */
struct DayOffsets {
    bool started = false;
    bool hasZone = false;  // TZ is set
    std::string zone;      // its value
    // Where TZ was last found in the environment, so that while nothing changes a check costs no
    // search of it.
    char** environment = nullptr;
    size_t index = 0;
    const char* entry = nullptr;
    std::string entryText;

    std::unordered_map<int64_t, int32_t> byDay;
    int64_t lastDay = INT64_MIN;
    int32_t lastOffset = 0;

    // The last local time made a host time by the day's offset, and what it gave: a listing asks
    // for the same time again and again (an entry made and last changed in one minute).
    bool hasLast = false;
    int lastFields[6] = {};
    time_t lastWhen = 0;
};

bool ZoneEntryUnchanged(const DayOffsets& kept)
{
    return kept.started && kept.entry != nullptr && environ == kept.environment &&
           environ[kept.index] == kept.entry &&
           memcmp(kept.entry, kept.entryText.c_str(), kept.entryText.size() + 1) == 0;
}

void NoteZoneEntry(DayOffsets* pKept)
{
    pKept->environment = environ;
    pKept->entry = nullptr;
    for (size_t i = 0; environ != nullptr && environ[i] != nullptr; i++) {
        if (strncmp(environ[i], "TZ=", 3) == 0) {
            pKept->index = i;
            pKept->entry = environ[i];
            pKept->entryText = environ[i];
            break;
        }
    }
}

/* The offsets kept for the thread, dropped first when TZ was set, changed or moved. */
DayOffsets& KeptOffsets()
{
    thread_local DayOffsets keptForThread;
    DayOffsets& kept = keptForThread;  // one look-up of the thread's copy
    if (!ZoneEntryUnchanged(kept)) {
        // TZ was set, changed or moved. A new value is read in as mktime would read it (localtime_r
        // alone keeps the zone it loaded first) and the offsets found so far are dropped.
        const char* value = getenv("TZ");
        if (!kept.started || (value != nullptr) != kept.hasZone || (value != nullptr && kept.zone != value)) {
            tzset();
            kept = DayOffsets();
            kept.started = true;
            kept.hasZone = value != nullptr;
            kept.zone = value != nullptr ? value : "";
        }
        NoteZoneEntry(&kept);
    }
    return kept;
}

int32_t KeptDayOffset(DayOffsets& kept, int64_t day)
{
    if (day == kept.lastDay)
        return kept.lastOffset;
    auto it = kept.byDay.find(day);
    const int32_t offset =
        it != kept.byDay.end() ? it->second : kept.byDay.emplace(day, DayOffset(day)).first->second;
    kept.lastDay = day;
    kept.lastOffset = offset;
    return offset;
}

}  // namespace

time_t LocalCivilTime(int year, int month, int day, int hour, int minute, int second)
{
    DayOffsets& kept = KeptOffsets();
    const int fields[6] = { year, month, day, hour, minute, second };
    if (kept.hasLast && memcmp(fields, kept.lastFields, sizeof(fields)) == 0)
        return kept.lastWhen;
    const int64_t yearsOver = FloorDiv(month, 12);
    const int64_t years = (int64_t) year + yearsOver;
    const int monthIndex = (int) (month - yearsOver * 12);
    if (years > -30000 && years < 30000) {
        using namespace std::chrono;
        const sys_days first{ std::chrono::year{ (int) years } / (unsigned) (monthIndex + 1) / 1 };
        const int64_t local = ((int64_t) first.time_since_epoch().count() + day - 1) * kSecondsPerDay +
                              (int64_t) hour * 3600 + (int64_t) minute * 60 + second;
        const int32_t offset = KeptDayOffset(kept, FloorDiv(local, kSecondsPerDay));
        if (offset != kOffsetVaries) {
            kept.hasLast = true;
            memcpy(kept.lastFields, fields, sizeof(fields));
            kept.lastWhen = (time_t) (local - offset);
            return kept.lastWhen;
        }
    }
    // Near a change of offset a local time may be missing or repeated: the C library chooses.
    struct tm tmWhen = {};
    tmWhen.tm_year = year - 1900;
    tmWhen.tm_mon = month;
    tmWhen.tm_mday = day;
    tmWhen.tm_hour = hour;
    tmWhen.tm_min = minute;
    tmWhen.tm_sec = second;
    tmWhen.tm_isdst = -1;
    return mktime(&tmWhen);
}

}  // namespace DiskImgLib
