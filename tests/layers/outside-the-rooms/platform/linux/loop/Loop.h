#pragma once

#include "platform/linux/attic/Leftover.h"
