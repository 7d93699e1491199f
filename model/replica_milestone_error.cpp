#include "model/replica_milestone_error.h"

namespace velnor {

ReplicaMilestoneError::ReplicaMilestoneError(Kind kind, std::string text)
    : Error("ReplicaMilestoneError." + std::to_string(static_cast<int>(kind))), kind_(kind), text_(std::move(text)) {}

}  // namespace velnor
