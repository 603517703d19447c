#pragma once

#include "platform/linux/handles/Handles.h"
