// A summary printed as a table of three columns.
#pragma once

#include <cstdio>
#include <vector>

#include "apps/velto/engine_watch.h"

namespace velto {

void PrintSummary(std::FILE* out, const std::vector<SummaryRow>& rows);

}  // namespace velto
