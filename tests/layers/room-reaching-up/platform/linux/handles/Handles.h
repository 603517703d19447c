#pragma once

#include "platform/linux/tray/TrayItem.h"
