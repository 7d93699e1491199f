#include "store/published_state.h"

namespace velnor {

const char* storePropertyName(StoreProperty property) noexcept {
    switch (property) {
#define VELNOR_STORE_PROPERTY_CASE(type, name, setter) \
    case StoreProperty::name: return #name;
        VELNOR_STORE_PUBLISHED_PROPERTIES(VELNOR_STORE_PROPERTY_CASE)
#undef VELNOR_STORE_PROPERTY_CASE
    }
    return "";
}

}  // namespace velnor
