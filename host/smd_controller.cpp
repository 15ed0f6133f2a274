/*
 * Defines the controller's destructor out of line, which anchors its virtual table here.
 */
#include "host/smd_controller.h"

SMDController::~SMDController() = default;
