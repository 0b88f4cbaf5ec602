/*
 * LocalTime.h: local civil dates and times of the volumes (ProDOS and the like) made host times.
 *
 * Calls only the C library's time functions. Called by the file systems that keep local dates.
 */
#ifndef DISKIMG_LOCALTIME_H
#define DISKIMG_LOCALTIME_H

#include <cstdint>
#include <ctime>

namespace DiskImgLib {

/*
 * The host time of a local date and time, as mktime() gives it with tm_isdst -1: fields out of range
 * carry over (month 12 is January of the next year, day 0 the last day of the month before, hour 24
 * the next day). year is the full year, month counts from 0. (time_t) -1 when there is no such time.
 *
 * A listing converts two dates per entry, and mktime() reads the TZ variable and searches the
 * zone's rules on every call. Here a day whose offset from UTC stays the same from a day before it
 * to a day after it is worked out by calendar arithmetic, its offset looked up once and kept; only
 * the days near a change of offset, whose times may be missing or repeated, go through mktime().
 * The kept offsets belong to the value of TZ they were found under: when TZ changes, the new zone is
 * read in (as mktime() would) and the offsets are found again.
 */
time_t LocalCivilTime(int year, int month, int day, int hour, int minute, int second);

/*
 * The other way: the local time of a host time, as seconds since 1970-01-01 00:00 counted as if local
 * time were UTC (when plus the zone's offset then, the fields localtime_r() gives). A day whose
 * offset is kept (as above) needs no look-up in the zone's rules; other times go through
 * localtime_r(). False when localtime_r() cannot convert the time.
 */
bool LocalSecondsOf(time_t when, int64_t* pLocal);

}  // namespace DiskImgLib

#endif  // DISKIMG_LOCALTIME_H
