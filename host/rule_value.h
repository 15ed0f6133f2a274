#pragma once

#include <string>

#include "host/host_api.h"

// One rule of the host's batch threshold check, collected during a round.
struct HOST_API rule_value {
    std::string key;
    std::string name;
    std::string condition;
    std::string value;
};
