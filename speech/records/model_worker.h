#pragma once

// The model-worker records that worker replies carry whole: the exit report
// of a previous generation and the resource-usage window of the child.
// They belong to the model-worker layer; the wire records only embed them.

#include "workers/child/resource_monitor.h"
#include "workers/supervisor/exit_report.h"
