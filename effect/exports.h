// The two functions the module library exports.
#pragma once

#include "se_sdk2/protocol.h"

SE_EXPORT int32_t getModuleProperties(int32_t index, ModuleProperties* properties);
SE_EXPORT ModuleRecord* makeModule(int32_t index, int32_t kind, HostCallback callback,
                                   void* host_handle);
