// Time zone and local time.
#include <sys/time.h>
#include <time.h>

#include <cstring>

#include "platform/posix/kernel.h"

namespace win32 {

// Only Bias, StandardBias and DaylightBias get values; names and transition dates stay zero from
// the memset. Biases are minutes added to local time to reach UTC.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  std::memset(info, 0, sizeof(*info));
  // localtime_r need not reread TZ, so tzset runs first to pick up a changed zone.
  tzset();
  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  // The standard offset is the smaller of midwinter and midsummer: daylight time only adds.
  tm probe = local;
  probe.tm_mon = 0;
  probe.tm_mday = 15;
  // -1 lets mktime decide whether daylight time is in force on that day of the current year.
  probe.tm_isdst = -1;
  time_t jan = mktime(&probe);
  tm jan_tm;
  localtime_r(&jan, &jan_tm);
  probe = local;
  probe.tm_mon = 6;
  probe.tm_mday = 15;
  probe.tm_isdst = -1;
  time_t jul = mktime(&probe);
  tm jul_tm;
  localtime_r(&jul, &jul_tm);
  // Example: tm_gmtoff 3600 in January and 7200 in July gives Bias -60 and DaylightBias -60;
  // taking the minimum also works where July is winter.
  const long standard = jan_tm.tm_gmtoff < jul_tm.tm_gmtoff ? jan_tm.tm_gmtoff : jul_tm.tm_gmtoff;
  const long daylight = jan_tm.tm_gmtoff < jul_tm.tm_gmtoff ? jul_tm.tm_gmtoff : jan_tm.tm_gmtoff;
  info->Bias = static_cast<LONG>(-standard / 60);
  info->StandardBias = 0;
  info->DaylightBias = static_cast<LONG>(-(daylight - standard) / 60);
  // With no seasonal change DaylightBias is 0.
  if (standard == daylight) return TIME_ZONE_ID_UNKNOWN;
  return local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

void GetLocalTime(SYSTEMTIME* time_out) {
  if (time_out == nullptr) return;
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  time_out->wYear = static_cast<WORD>(local.tm_year + 1900);
  time_out->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time_out->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time_out->wDay = static_cast<WORD>(local.tm_mday);
  time_out->wHour = static_cast<WORD>(local.tm_hour);
  time_out->wMinute = static_cast<WORD>(local.tm_min);
  time_out->wSecond = static_cast<WORD>(local.tm_sec);
  // tv_usec is below 1000000, so this stays within 0–999.
  time_out->wMilliseconds = static_cast<WORD>(tv.tv_usec / 1000);
}

}  // namespace win32
