#include "cypher/temporal/time_zone.h"

#include <gtest/gtest.h>

#include <date/tz.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "cypher/temporal/time_zones.h"
#include "cypher/temporal/tz_rule.h"
#include "cypher/temporal/zone_database.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal::tests::time_zone_test {
namespace {

int64_t utc_seconds(int64_t year, unsigned month, unsigned day, int64_t hour = 0, int64_t minute = 0) {
  return civil_days(year, month, day) * 86400 + hour * 3600 + minute * 60;
}

TEST(TzRule, ParsesTheFooterForms) {
  for (const char* good :
       {"UTC0", "<-03>3", "<+0530>-5:30", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
        "IST-2IDT,M3.4.4/26,M10.5.0", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "EST5EDT,0/0,J365/25",
        "AEST-10AEDT,M10.1.0,M4.1.0/3", "NST3:30NDT,M3.2.0,M11.1.0", "XXX3YYY,J60/2,300/-167"})
    EXPECT_TRUE(TzRule::parse(good)) << good;
  for (const char* bad : {"", "CE-1", "CET", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
                          "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,J0,J365",
                          "CET-1CEST,366,J365", "CET-1CEST,M3.5.0/168,M10.5.0", "CET-25", "<>1", "<ab1",
                          "CET-1 ", "CET-1:60", "CET-1CEST-2,M3.5.0,M10.5.0,"})
    EXPECT_FALSE(TzRule::parse(bad)) << bad;
}

TEST(TzRule, PeriodsFollowTheYearlyChanges) {
  struct Case {
    const char* rule;
    int64_t utc;
    int32_t offset;
    int64_t begin, end;
  };
  const Case cases[] = {
      // Central Europe: 01:00 UTC on the last Sundays of March and October.
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc_seconds(2024, 7, 1), 7200, utc_seconds(2024, 3, 31, 1),
       utc_seconds(2024, 10, 27, 1)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc_seconds(2024, 12, 1), 3600, utc_seconds(2024, 10, 27, 1),
       utc_seconds(2025, 3, 30, 1)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc_seconds(2024, 3, 31, 1) - 1, 3600, utc_seconds(2023, 10, 29, 1),
       utc_seconds(2024, 3, 31, 1)},
      // Southern hemisphere: summer time spans New Year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc_seconds(2025, 1, 1), 39600, utc_seconds(2024, 10, 5, 16),
       utc_seconds(2025, 4, 5, 16)},
      // Negative daylight-saving time: "standard" is the summer offset.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", utc_seconds(2024, 12, 1), 0, utc_seconds(2024, 10, 27, 1),
       utc_seconds(2025, 3, 30, 1)},
      // A change at 26:00 on the Thursday before the last Friday.
      {"IST-2IDT,M3.4.4/26,M10.5.0", utc_seconds(2024, 6, 1), 10800, utc_seconds(2024, 3, 29, 0),
       utc_seconds(2024, 10, 26, 23)},
      // Julian days: J60 is March 1st in every year.
      {"XXX3YYY,J60/2,J300/2", utc_seconds(2024, 3, 1, 5), -7200, utc_seconds(2024, 3, 1, 5),
       utc_seconds(2024, 10, 27, 4)},
      // Far past and far future follow the same rule.
      // (The calendar repeats every 400 years: these are the weekdays of 2142,
      // 2256 and 2257.)
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc_seconds(262142, 7, 1), 7200, utc_seconds(262142, 3, 25, 1),
       utc_seconds(262142, 10, 28, 1)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc_seconds(-262143, 1, 1), 3600, utc_seconds(-262144, 10, 26, 1),
       utc_seconds(-262143, 3, 29, 1)},
  };
  for (const Case& c : cases) {
    auto rule = TzRule::parse(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    const ZonePeriod p = rule->period_at(c.utc);
    EXPECT_EQ(p.offset, c.offset) << c.rule << " at " << c.utc;
    EXPECT_EQ(p.begin, c.begin) << c.rule << " at " << c.utc;
    EXPECT_EQ(p.end, c.end) << c.rule << " at " << c.utc;
  }
  // Daylight-saving time all year: one period runs into the next.
  auto always = TzRule::parse("EST5EDT,0/0,J365/25");
  EXPECT_EQ(always->period_at(utc_seconds(2024, 1, 1, 12)).offset, -4 * 3600);
  EXPECT_EQ(always->period_at(utc_seconds(2024, 12, 31, 23)).offset, -4 * 3600);
}

std::string zone_file(std::string_view name) {
  // The embedded copy is what the server reads; the test reads the same file
  // through the public lookup, so it takes the host's copy only to mutate it.
  std::ifstream in(std::string("/usr/share/zoneinfo/") + std::string(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Damaged files are refused with a reason, whatever was cut or changed.
TEST(TimeZone, RefusesDamagedFiles) {
  const std::string good = zone_file("Europe/Paris");
  ASSERT_GT(good.size(), 100u);
  ASSERT_TRUE(TimeZone::from_tzif(good));
  for (size_t n = 0; n < good.size(); n += 7) EXPECT_FALSE(TimeZone::from_tzif(good.substr(0, n))) << n;

  auto with_byte = [&](size_t at, char value) {
    std::string b = good;
    b[at] = value;
    return b;
  };
  EXPECT_FALSE(TimeZone::from_tzif(with_byte(0, 'X')));
  EXPECT_FALSE(TimeZone::from_tzif(with_byte(4, '\0')));                // version 1
  EXPECT_FALSE(TimeZone::from_tzif(good + "x"));                        // bytes after the footer
  EXPECT_FALSE(TimeZone::from_tzif(with_byte(good.size() - 3, '\n')));  // footer on two lines
  EXPECT_FALSE(TimeZone::from_tzif(with_byte(good.size() - 2, '%')));   // unreadable footer rule
  // Any single byte changed: refused or read, never more.
  for (size_t at = 0; at < good.size(); ++at) (void)TimeZone::from_tzif(with_byte(at, '\xFF'));
}

TEST(ZoneDatabase, EveryNameOfTheReleaseResolves) {
  // The release installed where the program was built (here too), not a
  // pinned one.
  std::ifstream installed("/usr/share/zoneinfo/tzdata.zi");
  std::string first_line;
  std::getline(installed, first_line);
  EXPECT_EQ(first_line, "# version " + std::string(zone_database_release()));
  const auto names = zone_names();
  EXPECT_GE(names.size(), 590u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (std::string_view name : names) EXPECT_NE(find_zone(name), nullptr) << name;
  for (const char* known :
       {"UTC", "Etc/UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata", "GMT", "Zulu"})
    EXPECT_NE(find_zone(known), nullptr) << known;
  for (const char* unknown :
       {"europe/paris", "UTC ", "", "Europe", "Europe/", "posix/Europe/Paris", "Mars/Olympus"})
    EXPECT_EQ(find_zone(unknown), nullptr) << unknown;
}

// The host's zoneinfo, read by the date/tz library, is the oracle up to the
// last transition of the files (2037); every zone's offset at both ends and
// the middle of every period, and the local times around every change.
TEST(ZoneDatabase, AgreesWithTheHostDatabase) {
  using std::chrono::seconds;
  int seen[3] = {0, 0, 0};  // gaps, unique local times, overlaps
  for (std::string_view name : zone_names()) {
    const TimeZone* zone = find_zone(name);
    ASSERT_NE(zone, nullptr);
    const date::time_zone* oracle = nullptr;
    try {
      oracle = date::locate_zone(std::string(name));
    } catch (const std::runtime_error&) {
      // The library skips the one zone without a real offset.
      EXPECT_EQ(name, "Factory");
      continue;
    }
    int64_t t = utc_seconds(1800, 1, 1);
    const int64_t stop = utc_seconds(2037, 6, 1);
    while (t < stop) {
      const date::sys_info info = oracle->get_info(date::sys_seconds(seconds(t)));
      const int64_t begin = std::max<int64_t>(info.begin.time_since_epoch().count(), t);
      const int64_t end = std::min<int64_t>(info.end.time_since_epoch().count(), stop);
      for (int64_t at : {begin, begin + (end - begin) / 2, end - 1})
        ASSERT_EQ(zone->offset_at(at), info.offset.count()) << name << " at " << at;

      const date::sys_info before = oracle->get_info(date::sys_seconds(seconds(begin - 1)));
      const int64_t low = std::min(before.offset.count(), info.offset.count());
      const int64_t high = std::max(before.offset.count(), info.offset.count());
      for (int64_t local :
           {begin + low - 1, begin + low, begin + high - 1, begin + high, begin + (low + high) / 2}) {
        const date::local_info expected = oracle->get_info(date::local_seconds(seconds(local)));
        const TimeZone::LocalOffsets got = zone->offsets_at_local(local);
        const int count = expected.result == date::local_info::unique      ? 1
                          : expected.result == date::local_info::ambiguous ? 2
                                                                           : 0;
        ASSERT_EQ(got.count, count) << name << " local " << local;
        ++seen[count];
        if (count == 1) {
          ASSERT_EQ(got.offset, expected.first.offset.count()) << name << " local " << local;
        }
      }
      t = info.end.time_since_epoch().count();
    }
  }
  EXPECT_GT(seen[0], 10000);
  EXPECT_GT(seen[2], 10000);
}

// Sets an environment variable for the life of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
    tzset();
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
    tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

int32_t host_offset(int64_t utc) {
  const time_t t = static_cast<time_t>(utc);
  tm local{};
  localtime_r(&t, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Past the files' last transition the footer rule holds; the C library
// applies the same rule and is the oracle there, up to the last supported
// year.
TEST(ZoneDatabase, FooterRuleAgreesWithTheHostFarAhead) {
  for (std::string_view name : zone_names()) {
    ScopedEnv tz("TZ", std::string(name));
    const TimeZone* zone = find_zone(name);
    for (int64_t year : {2040, 2100, 2525, 9999, 100000, 262142}) {
      for (int64_t day = 0; day < 366; day += 5) {
        const int64_t utc = utc_seconds(year, 1, 1) + day * 86400 + (day % 24) * 3600;
        ASSERT_EQ(zone->offset_at(utc), host_offset(utc)) << name << " at " << utc;
      }
    }
  }
}

// The server reads no zone file: with the host's zoneinfo out of reach
// (TZDIR at an empty folder, where the C library now finds nothing), named
// zones still resolve.
TEST(ZoneDatabase, ResolvesWithTheHostZoneinfoHidden) {
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / "skelvorn-empty-zoneinfo";
  std::filesystem::create_directories(empty);
  ScopedEnv tzdir("TZDIR", empty.string());
  ScopedEnv tz("TZ", "Asia/Kathmandu");
  EXPECT_EQ(host_offset(utc_seconds(2024, 7, 1)), 0);  // the host's lookup fails over to UTC

  const CalendarDate summer = *CalendarDate::from_ymd(2024, 7, 1);
  EXPECT_EQ(resolve_zone_offset("Asia/Kathmandu", summer, 0), 5 * 3600 + 45 * 60);
  EXPECT_EQ(resolve_zone_offset("America/New_York", summer, 0), -4 * 3600);
  EXPECT_EQ(zone_offset_now("Etc/GMT+5"), -5 * 3600);
  std::filesystem::remove(empty);
}

TEST(TimeZones, ResolveLocalTimes) {
  const auto date = [](int64_t y, int64_t m, int64_t d) { return *CalendarDate::from_ymd(y, m, d); };
  constexpr uint64_t kHour = 3600 * kNanosPerSecond;
  struct Case {
    const char* zone;
    CalendarDate date;
    uint64_t nanos;
    std::optional<int32_t> offset;  // empty: "ambiguous or invalid datetime in timezone"
  };
  const Case cases[] = {
      {"Europe/Paris", date(2024, 3, 5), 10 * kHour + 30 * 60 * kNanosPerSecond, 3600},
      {"Europe/Paris", date(2024, 3, 31), 2 * kHour + 30 * 60 * kNanosPerSecond, std::nullopt},   // gap
      {"Europe/Paris", date(2024, 10, 27), 2 * kHour + 30 * 60 * kNanosPerSecond, std::nullopt},  // overlap
      {"Europe/Paris", date(2024, 3, 31), 3 * kHour, 7200},
      {"Europe/Paris", date(2024, 3, 31), 2 * kHour - 1, 3600},
      {"America/New_York", date(2024, 7, 1), 10 * kHour, -4 * 3600},
      {"UTC", date(2024, 1, 1), 10 * kHour, 0},
      {"Australia/Lord_Howe", date(2024, 10, 6), 2 * kHour + 15 * 60 * kNanosPerSecond,
       std::nullopt},  // 30 min gap
      // The footer rule far ahead: the same gap every last Sunday of March.
      {"Europe/Paris", date(3000, 3, 30), 2 * kHour + 30 * 60 * kNanosPerSecond, std::nullopt},
      {"Europe/Paris", date(262142, 12, 31), 23 * kHour, 3600},
      {"Europe/Paris", date(-262143, 1, 1), kHour, 561},  // local mean time before the first transition
      // The instant would lie before the first supported day.
      {"Asia/Tokyo", date(-262143, 1, 1), 0, std::nullopt},
      {"America/New_York", date(262142, 12, 31), 23 * kHour, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = resolve_zone_offset(c.zone, c.date, c.nanos);
    if (c.offset) {
      ASSERT_TRUE(got) << c.zone << " " << date_text(c.date) << ": " << got.error().message();
      EXPECT_EQ(*got, *c.offset) << c.zone << " " << date_text(c.date);
    } else {
      ASSERT_FALSE(got) << c.zone << " " << date_text(c.date);
      EXPECT_EQ(got.error().message(), "type error: ambiguous or invalid datetime in timezone");
    }
  }
  EXPECT_EQ(resolve_zone_offset("europe/paris", date(2024, 1, 1), 0).error().message(),
            "type error: unknown timezone: europe/paris");
  EXPECT_EQ(resolve_zone_offset("", date(2024, 1, 1), 0).error().message(), "type error: unknown timezone: ");
  EXPECT_EQ(resolve_zone_offset("UTC", date(2024, 1, 1), kNanosPerDay).error().message(),
            "type error: invalid time for tz resolution");
  EXPECT_EQ(resolve_zone_offset("Nowhere", date(2024, 1, 1), 0).error().kind(), QueryError::Kind::Argument);
}

TEST(TimeZones, OffsetNow) {
  EXPECT_EQ(zone_offset_now("+01:00"), 3600);
  EXPECT_EQ(zone_offset_now("Z"), 0);
  EXPECT_EQ(zone_offset_now("-05"), -5 * 3600);
  EXPECT_EQ(zone_offset_now("UTC"), 0);
  EXPECT_EQ(zone_offset_now("Asia/Kolkata"), 5 * 3600 + 1800);
  const auto paris = zone_offset_now("Europe/Paris");
  ASSERT_TRUE(paris);
  EXPECT_TRUE(*paris == 3600 || *paris == 7200);
  EXPECT_EQ(zone_offset_now("").error().message(), "type error: unknown timezone: ");
  EXPECT_EQ(zone_offset_now("+5").error().message(), "type error: invalid offset format");
  EXPECT_EQ(zone_offset_now("Not a zone").error().message(), "type error: unknown timezone: Not a zone");
}

}  // namespace
}  // namespace cypher::temporal::tests::time_zone_test
