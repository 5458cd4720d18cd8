/*
 * Prints integers through a stream that carries its own locale, so digit grouping applies without
 * changing the global locale.
 */
#include "log/grouped_number.h"

#include <locale>
#include <sstream>
#include <stdexcept>

namespace dvr {
namespace {

std::locale LocaleOrClassic(const char* name) {
  try {
    return std::locale(name);
  } catch (const std::runtime_error&) {
    // std::locale throws for a name the system does not know; 1234567 then prints without
    // separators.
    return std::locale::classic();
  }
}

std::string Format(uint64_t value, const std::locale& locale) {
  std::ostringstream text;
  text.imbue(locale);
  text << value;
  return text.str();
}

}  // namespace

std::string GroupedNumber(uint64_t value, const char* localeName) {
  return Format(value, LocaleOrClassic(localeName));
}

std::string StatisticsNumber(uint64_t value) {
  // Initialised on the first call, so a fallback chosen then stays for the life of the process.
  static const std::locale locale = LocaleOrClassic("en_US.UTF-8");
  return Format(value, locale);
}

}  // namespace dvr
