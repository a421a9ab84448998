/*
 * Checks the reset-line reader and the reason names against tables of expected results. The first
 * test runs each code through both ROM families, the second feeds in banner lines and malformed
 * ones, and the third takes each reason to its name and back. Results are compared as whole
 * optionals, so a line that is no reset line (nothing) stays distinct from a reset line whose code
 * can't be read (unknown, with no code).
 */
#include "core/model/boot.hpp"

#include <gtest/gtest.h>

namespace korl_core::boot {
namespace {

using R = BootReason;

// Builds a reset line with the code in lower-case hexadecimal; the longest, for 0xffffffff, is 53
// characters, so it fits the buffer with its terminator.
std::string fmt_line(uint32_t code) {
  char buf[64];
  snprintf(buf, sizeof buf, "rst:0x%x (RESET),boot:0x8 (SPI_FAST_FLASH_BOOT)", code);
  return buf;
}

TEST(BootParse, ReadsTheResetCodeByRomFamily) {
  // code, reason after an "ets " greeting, reason after an "ESP-ROM:" greeting
  struct Case {
    uint32_t code;
    R ets, esp_rom;
  };
  // Codes 0x0 to 0x18 cover the whole lookup table; 0x19 is the first past its end, and 0xffffffff
  // the largest that 32 bits hold. A code added to the table needs its expectation here.
  std::vector<Case> cases = {
      {0x0, R::unknown, R::unknown},    {0x1, R::power_on, R::power_on},
      {0x2, R::unknown, R::unknown},    {0x3, R::software, R::software},
      {0x4, R::watchdog, R::unknown},   {0x5, R::deep_sleep, R::deep_sleep},
      {0x6, R::external, R::external},  {0x7, R::watchdog, R::watchdog},
      {0x8, R::watchdog, R::watchdog},  {0x9, R::watchdog, R::watchdog},
      {0xa, R::unknown, R::unknown},    {0xb, R::watchdog, R::watchdog},
      {0xc, R::software, R::software},  {0xd, R::watchdog, R::watchdog},
      {0xe, R::external, R::software},  {0xf, R::brownout, R::brownout},
      {0x10, R::watchdog, R::watchdog}, {0x11, R::unknown, R::watchdog},
      {0x12, R::unknown, R::watchdog},  {0x13, R::unknown, R::unknown},
      {0x14, R::unknown, R::unknown},   {0x15, R::unknown, R::usb},
      {0x16, R::unknown, R::usb},       {0x17, R::unknown, R::brownout},
      {0x18, R::unknown, R::external},  {0x19, R::unknown, R::unknown},
      {0x1f, R::unknown, R::unknown},   {0xffffffff, R::unknown, R::unknown},
  };
  for (const Case& c : cases) {
    std::string line = fmt_line(c.code);
    SCOPED_TRACE(line);
    // The code must come back even when its reason is unknown: 0x19 gives unknown with code 25.
    EXPECT_EQ(parse(line, false), (Reset{c.ets, c.code}));
    EXPECT_EQ(parse(line, true), (Reset{c.esp_rom, c.code}));
  }
}

TEST(BootParse, BannersOfBothFamilies) {
  // Each banner as the ROM prints it; only the rst: line is a reset line.
  struct Case {
    const char* line;
    bool esp_rom;
    std::optional<Reset> result;
  };
  // The malformed rows fix the edges: 0x100000000 needs 33 bits and gives no code, while
  // 0x0ffffffff has nine digits but still fits, since leading zeros don't count.
  std::vector<Case> cases = {
      // ESP32 (older ROM)
      {"ets Jun  8 2016 00:22:57", false, std::nullopt},
      {"rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)", false, Reset{R::power_on, 1}},
      {"rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)", false, Reset{R::software, 12}},
      {"rst:0x10 (RTCWDT_RTC_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)", false,
       Reset{R::watchdog, 16}},
      {"configsip: 0, SPIWP:0xee", false, std::nullopt},
      {"mode:DIO, clock div:2", false, std::nullopt},
      {"load:0x3fff0030,len:7104", false, std::nullopt},
      {"entry 0x400805cc", false, std::nullopt},
      // ESP32-C3 (newer ROM)
      {"ESP-ROM:esp32c3-api1-20210207", true, std::nullopt},
      {"Build:Feb  7 2021", true, std::nullopt},
      {"rst:0x15 (USB_UART_CHIP_RESET),boot:0x8 (SPI_FAST_FLASH_BOOT)", true, Reset{R::usb, 21}},
      {"rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)", true, Reset{R::power_on, 1}},
      {"SPIWP:0xee", true, std::nullopt},
      {"mode:DIO, clock div:1", true, std::nullopt},
      {"entry 0x403cc710", true, std::nullopt},
      // white space and malformed codes
      {"  \trst:0xc (SW_CPU_RESET)\t ", true, Reset{R::software, 12}},
      {"RST:0xc (SW_CPU_RESET)", true, std::nullopt},
      {"rst:12", true, Reset{R::unknown, std::nullopt}},
      {"rst: 0xc", true, Reset{R::unknown, std::nullopt}},
      {"rst:0xg", true, Reset{R::unknown, std::nullopt}},
      {"rst:0x", true, Reset{R::unknown, std::nullopt}},
      {"rst:", true, Reset{R::unknown, std::nullopt}},
      {"rst:0X0C", true, Reset{R::software, 12}},
      {"rst:0x100000000", true, Reset{R::unknown, std::nullopt}},
      {"rst:0x0ffffffff", true, Reset{R::unknown, 0xffffffff}},
      {"rst:0x000000000001", true, Reset{R::power_on, 1}},
      {"", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse(c.line, c.esp_rom), c.result);
  }
}

TEST(BootReasonNames, EveryNameReadsBackAndNothingElseDoes) {
  // Counts on unknown being the last reason and on the values running from 0 without gaps.
  for (int i = 0; i <= static_cast<int>(R::unknown); ++i) {
    auto r = static_cast<R>(i);
    EXPECT_EQ(reason_named(name(r)), r);
  }
  EXPECT_EQ(name(R::deep_sleep), "deep_sleep");
  // Names match exactly, so one capital letter is enough to fail.
  auto bad = reason_named("Power_on");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("power_on, software, watchdog"), std::string::npos);
}

}  // namespace
}  // namespace korl_core::boot
