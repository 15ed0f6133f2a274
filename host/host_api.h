#pragma once

// Host classes keep default visibility so that their type information and
// out-of-line operations resolve to the host's single copy, even inside a
// plug-in built with hidden visibility.
#define HOST_API __attribute__((visibility("default")))
