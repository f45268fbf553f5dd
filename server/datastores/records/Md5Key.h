#pragma once
// The dedupe key lives in the foundation, so that the Redis client, which
// stands below the datastores, can carry it; record code keeps including it
// from here.

#include "server/foundation/util/Md5Key.h"
