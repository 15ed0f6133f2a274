#pragma once

#include <string>

// REGISTERS.md, the driver's tables for people: the register map, then the
// value keys and the signal keys. Written from the tables alone, so the
// committed file can be checked against it.
std::string register_document();
