#pragma once

// Names compared as the user's locale orders them, without regard to case;
// optionally with runs of digits compared by value (as file browsers list
// file names). Falls back to byte order when no collator can be had.

#include <memory>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace velnor {

class LocaleNameOrder {
public:
    enum class Digits { asText, byValue };
    explicit LocaleNameOrder(Digits digits = Digits::asText);
    ~LocaleNameOrder();

    // Negative, zero or positive.
    int compare(std::string_view a, std::string_view b) const;

private:
    std::unique_ptr<icu::Collator> collator_;
};

}  // namespace velnor
