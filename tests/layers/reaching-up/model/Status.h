#pragma once

#include "app/Delegate.h"
