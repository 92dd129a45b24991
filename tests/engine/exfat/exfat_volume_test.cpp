#include <gtest/gtest.h>

#include "engine/exfat/exfat_volume.h"
