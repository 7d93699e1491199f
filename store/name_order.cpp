#include "store/name_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

namespace velnor {

LocaleNameOrder::LocaleNameOrder(Digits digits) {
    UErrorCode status = U_ZERO_ERROR;
    // The C locale maps to a POSIX order that tells case apart; take the common order instead.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    collator_.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) {
        collator_.reset();
        return;
    }
    collator_->setStrength(icu::Collator::SECONDARY);
    if (digits == Digits::byValue) collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
}

LocaleNameOrder::~LocaleNameOrder() = default;

int LocaleNameOrder::compare(std::string_view a, std::string_view b) const {
    if (collator_) {
        UErrorCode status = U_ZERO_ERROR;
        const auto result = collator_->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
        if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
    }
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace velnor
