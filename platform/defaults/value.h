#pragma once

#include "platform/coding/plist_value.h"

namespace platform::defaults {

// Stored preference values are property-list values: string, integer, real,
// boolean, date, data, array or dictionary with string keys.
using Value = coding::plist::PlistValue;
using Array = Value::Array;
using Dictionary = Value::Dictionary;
using Data = coding::Data;

}  // namespace platform::defaults
