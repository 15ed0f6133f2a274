#include "host/vdevice_interface.h"

// Out of line so that the host holds the one copy of this class's table and
// type information.
VDeviceInterface::~VDeviceInterface() = default;
