/*
 * Gives each NumberError its fixed English text, which parse_entry appends to its own message
 * about a faulty prefix; a value outside the enumerators reaches VERIFY_NOT_REACHED().
 */
#include "server/config/number.h"

#include "core/util/assert.h"

namespace server::config {

std::string_view number_error_text(NumberError error) {
  switch (error) {
    case NumberError::Empty:
      return "cannot parse integer from empty string";
    case NumberError::InvalidDigit:
      return "invalid digit found in string";
    case NumberError::TooLarge:
      return "number too large to fit in target type";
  }
  VERIFY_NOT_REACHED();
}

}  // namespace server::config
