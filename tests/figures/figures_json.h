// Reading the results file and the report back, for the figures' process tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace figures {

/// Every line of a results file, parsed; a line that is not JSON fails the test that reads it.
inline std::vector<nlohmann::json> ReadResults(const std::string &path) {
    std::vector<nlohmann::json> runs;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) runs.push_back(nlohmann::json::parse(line));
    return runs;
}

/// The figure after `label` in the report ("Test time:\t"), or -1.
inline double ReportFigure(const std::string &out, const char *label) {
    size_t at = out.find(label);
    double value = -1;
    if (at == std::string::npos || std::sscanf(out.c_str() + at + std::string(label).size(), "%lf", &value) != 1)
        return -1;
    return value;
}

}  // namespace figures
