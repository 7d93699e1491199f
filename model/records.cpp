#include "model/records.h"

// The one instantiation of each record type's persistence operations.
#define VELNOR_INSTANTIATE_RECORD_OPS(R) \
    template const platform::persistence::detail::EntityOps& platform::persistence::detail::entityOps<velnor::R>();
VELNOR_RECORD_TYPES(VELNOR_INSTANTIATE_RECORD_OPS)
