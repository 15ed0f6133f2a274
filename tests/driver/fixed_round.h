#pragma once

#include <vector>

// The record a Varnok device publishes after one full polling round with
// fixed replies (every kind of block, 3 alarm texts), with its update_time
// zeroed: the same bytes on every architecture.
std::vector<unsigned char> record_after_fixed_round();
