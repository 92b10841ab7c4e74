// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The figures a benchmark reports of its rounds.
#pragma once

#include <algorithm>
#include <vector>

namespace BenchSupport {

// The middle value (the upper one of an even count); 0 when there is none.
inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace BenchSupport
